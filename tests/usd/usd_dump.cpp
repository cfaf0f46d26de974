// Writes what the USD reader reads of a stage as JSON on stdout, for the
// comparison with the reference reader: stage metadata, the traversal with
// each prim's opinions in strength order,
// every mesh prim's topology, primvars, world transform and bindings, and the
// surface inputs of every bound material. "--mesh" writes what the mesh import
// makes of the stage instead; "--root DIR" opens it inside that asset root.
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "asset_db/asset_root.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "importers/usd/usd_geom.h"
#include "importers/usd/usd_mesh_import.h"
#include "importers/usd/usd_readers.h"
#include "importers/usd/usd_shade.h"
#include "importers/usd/usd_stage.h"
#include "support/stderr_logger.h"

using namespace qel::usd;

namespace {

// Only double quotes and backslashes are escaped; every other character, control characters
// included, is copied as it is.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Finite values print with nine significant digits, so 1.0/3 becomes 0.333333333. Non-finite
// values print as the bare words NaN, Infinity and -Infinity, so {1, -inf} gives [1,-Infinity].
std::string numbers(const std::vector<double>& v) {
    std::string out = "[";
    char buf[64];
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i]))
            std::snprintf(buf, sizeof(buf), "%sNaN", i ? "," : "");
        else if (std::isinf(v[i]))
            std::snprintf(buf, sizeof(buf), "%s%sInfinity", i ? "," : "", v[i] < 0 ? "-" : "");
        else
            std::snprintf(buf, sizeof(buf), "%s%.9g", i ? "," : "", v[i]);
        out += buf;
    }
    return out + "]";
}

std::string strings(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + quote(v[i]);
    return out + "]";
}

// A value that holds any numbers is written as those numbers and its strings are ignored;
// otherwise its strings are written, and an empty value gives [].
std::string value_json(const Value& v) {
    if (!v.numbers.empty()) return numbers(v.numbers);
    return strings(v.strings);
}

// The preview-surface inputs reported when present, in this order; each one follows its
// connections to the value that produces it.
const char* kPreviewInputs[] = {"diffuseColor", "emissiveColor", "roughness", "metallic",
                                "occlusion",    "normal",        "opacity",   "opacityThreshold"};
// The inputs read directly from the mdl surface shader, in this order, without following
// connections.
const char* kOmniInputs[] = {"diffuse_color_constant", "diffuse_texture", "reflection_roughness_constant",
                             "metallic_constant", "enable_ORM_texture", "ORM_texture",
                             "reflection_roughness_texture_influence", "reflectionroughness_texture",
                             "metallic_texture_influence", "metallic_texture", "ao_texture", "normalmap_texture",
                             "enable_emission", "emissive_color", "emissive_color_texture", "emissive_intensity",
                             "enable_opacity", "opacity_constant", "opacity_threshold", "texture_scale"};

// The first string is resolved against the layer that authored the attribute. "resolved" is an
// empty string when resolution fails, and the whole result is null when no string is authored.
std::string asset_json(const Stage& stage, const Attribute& a) {
    if (a.value.strings.empty()) return "null";
    AssetPath asset = stage.resolve_asset(a.value.strings[0], a.layer);
    return "{\"authored\":" + quote(asset.authored) + ",\"resolved\":" + quote(asset.resolved ? asset.path : "") + "}";
}

std::string material_json(const Stage& stage, const std::string& material) {
    std::string out = "{";
    // The surface source is found once for the default render context and once for the "mdl"
    // context; either one may be empty.
    std::string surface = compute_surface_source(stage, material, "");
    std::string mdl = compute_surface_source(stage, material, "mdl");
    out += "\"surface\":" + quote(surface) + ",\"id\":" + quote(surface.empty() ? "" : shader_id(stage, surface));
    out += ",\"mdl\":" + quote(mdl) +
           ",\"subIdentifier\":" + quote(mdl.empty() ? "" : source_asset_sub_identifier(stage, mdl, "mdl"));
    out += ",\"inputs\":{";
    // One flag serves both input loops, so the commas stay correct whatever mix of preview and mdl
    // inputs is written.
    bool first = true;
    // Preview inputs are reported only when the surface shader's id is exactly UsdPreviewSurface;
    // only the first attribute that produces a value is used.
    if (!surface.empty() && shader_id(stage, surface) == "UsdPreviewSurface") {
        for (const char* name : kPreviewInputs) {
            auto attrs = value_producing_attributes(stage, surface, std::string("inputs:") + name);
            if (attrs.empty()) continue;
            out += std::string(first ? "" : ",") + quote(name) + ":";
            first = false;
            const PropertyRef& p = attrs[0];
            // A connection to an output names its source shader, and that shader's inputs:file is
            // given as an asset only when it is an authored value and not a further connection;
            // otherwise file is null.
            if (p.is_output()) {
                out += "{\"source\":" + quote(p.prim) + ",\"sourceId\":" + quote(shader_id(stage, p.prim));
                auto files = value_producing_attributes(stage, p.prim, "inputs:file");
                std::string file = "null";
                if (!files.empty() && !files[0].is_output())
                    file = asset_json(stage, stage.attribute(files[0].prim, files[0].name));
                out += ",\"file\":" + file + "}";
            } else {
                Attribute a = stage.attribute(p.prim, p.name);
                out += "{\"value\":" + value_json(a.value) + "}";
            }
        }
    }
    if (!mdl.empty()) {
        for (const char* name : kOmniInputs) {
            Attribute a = stage.attribute(mdl, std::string("inputs:") + name);
            // Inputs with no authored value are skipped, so absent inputs do not appear in the
            // JSON at all.
            if (a.value.empty()) continue;
            out += std::string(first ? "" : ",") + quote(name) + ":";
            first = false;
            if (a.value.type == ValueType::Asset)
                out += "{\"file\":" + asset_json(stage, a) + "}";
            else
                out += "{\"value\":" + value_json(a.value) + "}";
        }
    }
    // The first brace closes "inputs" and the second closes the material object.
    return out + "}}";
}

}  // namespace

// "--layer FILE": the descs of one layer as read, without composition.
int dump_layer(const char* path) {
    // The whole file is read in 64 KiB chunks; when it cannot be opened, the function returns 1
    // without printing a message.
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return 1;
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    Layer layer;
    std::string error;
    if (!read_layer_bytes(path, bytes.data(), bytes.size(), layer, error)) {
        std::fprintf(stderr, "cannot read %s: %s\n", path, error.c_str());
        return 1;
    }
    std::string out = "{\"descs\":{";
    bool first = true;
    for (const auto& [descPath, desc] : layer.descs) {
        // Only prim, attribute and relationship descs are written, in the order layer.descs
        // iterates them; every other desc type is skipped.
        if (desc.type != DescType::Prim && desc.type != DescType::Attribute && desc.type != DescType::Relationship)
            continue;
        out += std::string(first ? "" : ",") + quote(descPath) + ":{";
        first = false;
        auto token = [&](const char* name) {
            const Field* f = desc.find(name);
            return f && !f->value.strings.empty() ? f->value.strings[0] : std::string();
        };
        if (desc.type == DescType::Prim) {
            // The specifier is written as its integer, or as -1 when it is absent or has no
            // number.
            const Field* specifier = desc.find("specifier");
            out += "\"kind\":\"prim\",\"specifier\":" +
                   std::to_string(specifier && !specifier->value.numbers.empty() ? int(specifier->value.numbers[0]) : -1) +
                   ",\"typeName\":" + quote(token("typeName"));
        } else if (desc.type == DescType::Attribute) {
            out += "\"kind\":\"attribute\",\"typeName\":" + quote(token("typeName"));
            const Field* value = desc.find("default");
            // The default is left out when it is absent or blocked.
            if (value && value->value.type != ValueType::Block) out += ",\"default\":" + value_json(value->value);
        } else {
            out += "\"kind\":\"relationship\"";
        }
        out += "}";
    }
    out += "}}\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}

// "--mesh FILE": vertex and index counts, bounds and each sub-mesh's material
// with its triangle count, as the reference's summary of the same stage has them.
struct MaterialNames {
    // A requested name's handle is its position plus 2: the first name requested gets handle 2 and
    // is names[0], and the fallback is 1.
    std::vector<std::string> names;  // of handle k + 1; handle 1 is "default"
    // Each call appends a name, so asking twice for the same name gives two different handles.
    static qel::AssetRef request(void* user, const Stage&, const char* name, const char*, bool) {
        auto* self = static_cast<MaterialNames*>(user);
        self->names.push_back(name);
        return self->names.size() + 1;
    }
    static qel::AssetRef fallback(void*) { return 1; }
};

int dump_mesh(const Stage& stage) {
    {
        MaterialNames names;
        qel::UsdMaterialRequests requests{&names, &MaterialNames::request, &MaterialNames::fallback};
        qel::MeshAsset mesh(qel::memory_globals::system_allocator());
        // An import failure writes the same summary an import with no geometry would, and the
        // program still exits with 0.
        if (qel::import_usd_stage_mesh(stage, "", false, requests, mesh) != qel::EAssetResult::Success) {
            std::fputs("{\"vertices\":0,\"indices\":0,\"min\":[Infinity,Infinity,Infinity],"
                       "\"max\":[-Infinity,-Infinity,-Infinity],\"subMeshes\":[]}\n",
                       stdout);
        } else {
            // Bounds start at +Infinity and -Infinity so that the first vertex sets both; with no
            // vertices they stay there and print as Infinity and -Infinity.
            std::vector<double> lo(3, INFINITY), hi(3, -INFINITY);
            for (const qel::MeshVertex& v : mesh.vertices) {
                const double p[3] = {v.position.x, v.position.y, v.position.z};
                for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
            }
            std::string out = "{\"vertices\":" + std::to_string(mesh.vertices.size()) +
                              ",\"indices\":" + std::to_string(mesh.indices.size()) + ",\"min\":" + numbers(lo) +
                              ",\"max\":" + numbers(hi) + ",\"subMeshes\":[";
            for (uint32_t i = 0; i < mesh.subMeshes.size(); ++i) {
                const qel::AssetRef ref = mesh.materials[i];
                // Handle 3 maps to names[1]; the fallback handle 1, handle 0 and any handle past
                // the list all print as "default".
                const std::string name = ref >= 2 && ref - 2 < names.names.size() ? names.names[ref - 2] : "default";
                out += std::string(i ? "," : "") + "{\"material\":" + quote(name) +
                       ",\"triangles\":" + std::to_string(mesh.subMeshes[i].triangleCount) + "}";
            }
            std::fputs((out + "]}\n").c_str(), stdout);
        }
        // The mesh arrays are freed explicitly before the block ends and the mesh goes out of
        // scope.
        mesh.vertices.deallocate();
        mesh.indices.deallocate();
        mesh.subMeshes.deallocate();
        mesh.materials.deallocate();
    }
    return 0;
}

int main(int argc, char** argv) {
    // The logger is installed before anything else, so that read and import messages go to stderr
    // and stdout holds only the JSON.
    static qel::test::StderrLogger logger;
    qel::log_globals::override_logger(&logger);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root;
    // --root is recognised only as the first argument; with --layer it is parsed but never used.
    if (args.size() >= 2 && args[0] == "--root") {
        root = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    // Layer mode returns before the engine starts and before any asset root is applied.
    if (args.size() == 2 && args[0] == "--layer") return dump_layer(args[1].c_str());
    const bool meshMode = args.size() == 2 && args[0] == "--mesh";
    // Two forms are accepted here: a single file, or --mesh FILE. A lone "--mesh" has a size of 1
    // and is taken as the file name.
    if (args.size() != 1 && !meshMode) {
        std::fprintf(stderr, "usage: %s [--root DIR] [--layer | --mesh] FILE\n", argv[0]);
        return 2;
    }
    const std::string file = args.back();
    // The asset root and the mesh import take their memory from the engine's globals.
    struct Engine {
        // Uses the system allocator, not the tracking one, so no leak check is made when the
        // engine shuts down.
        Engine() {
            qel::memory_globals::initialize(qel::SystemAllocatorType_System);
            qel::memory_globals::register_thread();
        }
        ~Engine() {
            qel::memory_globals::unregister_thread();
            qel::memory_globals::shutdown();
        }
    } engine;
    // Declared after the engine, so the root scope and the stage are destroyed before the memory
    // globals shut down.
    std::optional<qel::AssetRootScope> scope;
    if (!root.empty()) scope.emplace(root.c_str());
    std::string error;
    auto stage = Stage::open(file, error);
    if (!stage) {
        std::fprintf(stderr, "cannot open %s: %s\n", file.c_str(), error.c_str());
        return 1;
    }
    if (meshMode) return dump_mesh(*stage);
    // Stage metadata comes first, and the number goes through numbers() so that it is formatted
    // like every other value.
    std::string out = "{\"layer\":" + quote(stage->root_display_name()) + ",\"upAxis\":" + quote(stage->up_axis());
    out += ",\"metersPerUnit\":" + numbers({stage->meters_per_unit()});
    std::vector<std::string> prims = stage->traverse();
    out += ",\"prims\":" + strings(prims) + ",\"stacks\":{";
    for (size_t i = 0; i < prims.size(); ++i) {
        // Each opinion as "layer file name@description path", strongest first.
        std::vector<std::string> specs;
        for (const auto& [layer, site] : stage->prim_stack(prims[i])) {
            // A package's root layer goes by the package's name.
            const std::string& name = layer == stage->root_layer()->identifier ? file : layer;
            // With no slash, rfind returns npos, and npos + 1 wraps to 0, so the whole name is
            // kept; "a/b.usda" gives "b.usda".
            specs.push_back(name.substr(name.rfind('/') + 1) + "@" + site);
        }
        out += std::string(i ? "," : "") + quote(prims[i]) + ":" + strings(specs);
    }
    out += "},\"meshes\":{";
    XformCache xforms(*stage);
    std::set<std::string> materials;
    bool first = true;
    for (const std::string& prim : prims) {
        // Only prims whose type name is exactly "Mesh" are dumped.
        if (stage->type_name(prim) != "Mesh") continue;
        out += std::string(first ? "" : ",") + quote(prim) + ":{";
        first = false;
        out += "\"points\":" + value_json(stage->attribute(prim, "points").value);
        out += ",\"counts\":" + value_json(stage->attribute(prim, "faceVertexCounts").value);
        out += ",\"indices\":" + value_json(stage->attribute(prim, "faceVertexIndices").value);
        out += ",\"normals\":" + value_json(stage->attribute(prim, "normals").value);
        std::string interp = stage->property_token(prim, "normals", "interpolation");
        // An unauthored interpolation on the normals attribute is reported as "vertex".
        out += ",\"normalsInterpolation\":" + quote(interp.empty() ? "vertex" : interp);
        Primvar pv;
        // Normals read as a primvar are reported separately from the normals attribute, and [] is
        // written when there is no such primvar.
        bool hasNormalPrimvar = read_primvar(*stage, prim, "normals", pv);
        out += ",\"primvarNormals\":" + (hasNormalPrimvar ? value_json(pv.values) : std::string("[]"));
        std::string uvName = find_uv_primvar(*stage, prim);
        Primvar st;
        bool hasUvs = !uvName.empty() && read_primvar(*stage, prim, uvName, st);
        // UVs are read only when a UV primvar name was found and the read succeeds; otherwise []
        // is written.
        out += ",\"uvName\":" + quote(uvName) + ",\"uvs\":" + (hasUvs ? value_json(st.values) : "[]");
        std::string uvInterpolation = stage->property_token(prim, "primvars:" + uvName, "interpolation");
        // The UV interpolation is empty when there is no UV primvar, and "constant" when one
        // exists but has no authored interpolation.
        out += ",\"uvInterpolation\":" + quote(uvName.empty() ? "" : uvInterpolation.empty() ? "constant" : uvInterpolation);
        out += ",\"primvars\":" + strings(primvars_with_values(*stage, prim)) + ",\"primvarValues\":{";
        bool firstPrimvar = true;
        for (const std::string& name : primvars_with_values(*stage, prim)) {
            Primvar p;
            bool read = read_primvar(*stage, prim, name, p);
            std::string interpolation = stage->property_token(prim, "primvars:" + name, "interpolation");
            // A primvar that is listed but fails to read still appears, with empty values; its
            // interpolation falls back to "constant".
            out += std::string(firstPrimvar ? "" : ",") + quote(name) + ":{\"interpolation\":" +
                   quote(interpolation.empty() ? "constant" : interpolation) +
                   ",\"values\":" + (read ? value_json(p.values) : std::string("[]")) + "}";
            firstPrimvar = false;
        }
        out += "}";
        // Unauthored scheme and orientation values are reported with the given fallbacks,
        // catmullClark and rightHanded.
        out += ",\"subdivisionScheme\":" + quote(token_attribute(*stage, prim, "subdivisionScheme", "catmullClark"));
        out += ",\"orientation\":" + quote(token_attribute(*stage, prim, "orientation", "rightHanded"));
        out += ",\"visibility\":" + quote(compute_visibility(*stage, prim));
        out += ",\"purpose\":" + quote(compute_purpose(*stage, prim));
        Matrix4d world = xforms.local_to_world(prim);
        // The local-to-world matrix is flattened into numbers in Matrix4d's own iteration order.
        out += ",\"world\":" + numbers(std::vector<double>(world.begin(), world.end()));
        std::string material = compute_bound_material(*stage, prim);
        // The set holds every bound material once and in sorted order, so each material is written
        // a single time.
        if (!material.empty()) materials.insert(material);
        out += ",\"material\":" + quote(material) + ",\"subsets\":[";
        bool firstSubset = true;
        // Only face subsets whose family is materialBind are listed, each with its own bound
        // material.
        for (const GeomSubset& subset : geom_subsets(*stage, prim, "face", "materialBind")) {
            std::string bound = compute_bound_material(*stage, subset.path);
            if (!bound.empty()) materials.insert(bound);
            // Indices are converted to doubles so they can share the numbers() formatter.
            std::vector<double> indices(subset.indices.begin(), subset.indices.end());
            out += std::string(firstSubset ? "" : ",") + "{\"path\":" + quote(subset.path) +
                   ",\"indices\":" + numbers(indices) + ",\"material\":" + quote(bound) + "}";
            firstSubset = false;
        }
        out += "]}";
    }
    out += "},\"materials\":{";
    first = true;
    // Materials come out in the set's sorted order, so the output does not depend on the order in
    // which meshes bound them.
    for (const std::string& material : materials) {
        out += std::string(first ? "" : ",") + quote(material) + ":" + material_json(*stage, material);
        first = false;
    }
    out += "}}\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}
