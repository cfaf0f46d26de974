// Shading queries. Binding strength: a nearer binding wins unless an
// ancestor's says strongerThanDescendants, in which case the highest such
// ancestor wins; a collection binding counts at the prim that authors it.
#include "importers/usd/usd_shade.h"

#include "core/log.h"
#include "importers/usd/usd_collection.h"

namespace qel::usd {
namespace {

constexpr const char* kTag = "USD Importer";
// Caps the recursion depth of follow, so a connection cycle ends with a warning instead of
// recursing without end.
constexpr int kMaxHops = 32;

// "/M/S.outputs:out" gives prim "/M/S" and name "outputs:out"; a path with no dot gives an empty
// name, which follow skips.
PropertyRef split_property(const std::string& path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return {path, std::string()};
    return {path.substr(0, dot), path.substr(dot + 1)};
}

// Walks connections depth-first from `from` and appends to `out` every Shader output reached, in
// source order; other connected properties, such as node graph outputs and interface inputs, are
// followed further.
void follow(const Stage& stage, const PropertyRef& from, bool shaderOutputsOnly, std::vector<PropertyRef>& out,
            int hops) {
    if (hops > kMaxHops) {
        QEL_LOG_WARNING(kTag, "Connections from %s.%s loop or run too deep.", from.prim.c_str(), from.name.c_str());
        return;
    }
    std::vector<std::string> sources = stage.connections(from.prim, from.name);
    if (sources.empty()) {
        // An unconnected end is kept only if at least one hop led to it, values are wanted, it is
        // not an output and it holds an authored value, as with a node graph input carrying a
        // constant.
        if (hops > 0 && !shaderOutputsOnly && !from.is_output() && !stage.attribute(from.prim, from.name).value.empty())
            out.push_back(from);
        return;
    }
    for (const std::string& source : sources) {
        PropertyRef ref = split_property(source);
        // Sources that name no prim on the stage, or no property, are dropped without a warning.
        if (!stage.is_prim(ref.prim) || ref.name.empty()) continue;
        if (ref.is_output() && stage.type_name(ref.prim) == "Shader") {
            out.push_back(ref);
            continue;
        }
        follow(stage, ref, shaderOutputsOnly, out, hops + 1);
    }
}

bool is_prim_path(const std::string& path) { return !path.empty() && path.find('.') == std::string::npos; }

}  // namespace

std::string compute_bound_material(const Stage& stage, const std::string& primPath) {
    static const std::string kDirect = "material:binding";
    static const std::string kCollections = "material:binding:collection:";
    std::string bound;
    bool found = false;
    // Visits the prim first, then each ancestor, and stops before "/". The first binding found
    // sets the result; a later ancestor replaces it only when strongerThanDescendants, so the
    // highest such ancestor wins.
    for (std::string p = primPath; !p.empty() && p != "/"; p = parent_path(p)) {
        // At each prim the first collection binding that holds the prim
        // speaks, else the direct binding.
        std::string binding, material;
        for (const std::string& name : stage.property_names(p)) {
            // Only names with no colon after the prefix count; a name with one more colon is
            // skipped like a purpose-specific binding.
            if (name.rfind(kCollections, 0) == 0 && name.find(':', kCollections.size()) == std::string::npos) {
                std::string collection, target;
                // Sorts the targets into the collection and the material; with several of one
                // kind, the last one is used.
                for (const std::string& t : stage.targets(p, name)) (is_collection_path(t) ? collection : target) = t;
                if (collection.empty() || !is_prim_path(target) || !collection_includes(stage, collection, primPath))
                    continue;
                binding = name;
                material = target;
                break;
            }
            if (name.rfind(kDirect + ":", 0) == 0)
                stage.log_once("Prim " + p + " has the binding " + name + "; purpose-specific bindings are not read.");
        }
        if (binding.empty()) {
            std::vector<std::string> targets = stage.targets(p, kDirect);
            // A binding to a property is passed over; one to a path without a Material binds nothing.
            if (targets.empty() || !is_prim_path(targets[0])) continue;
            binding = kDirect;
            material = targets[0];
        }
        // The strength is read from the winning binding at this prim, whether it is a collection
        // binding or the direct one.
        bool stronger = stage.property_token(p, binding, "bindMaterialAs") == "strongerThanDescendants";
        if (!found || stronger) bound = material;
        found = true;
    }
    // The winner is checked only at the end; if it is not a Material prim, the result is empty,
    // with no fall back to a weaker binding.
    if (bound.empty()) return bound;
    if (!stage.is_prim(bound) || stage.type_name(bound) != "Material") return std::string();
    return bound;
}

std::string compute_surface_source(const Stage& stage, const std::string& materialPath, const std::string& context) {
    std::string output = context.empty() ? "outputs:surface" : "outputs:" + context + ":surface";
    std::vector<PropertyRef> sources;
    follow(stage, {materialPath, output}, true, sources, 0);
    // A render context without its own surface falls back to the universal one.
    if (sources.empty() && !context.empty()) follow(stage, {materialPath, "outputs:surface"}, true, sources, 0);
    // Only the first shader reached is returned.
    return sources.empty() ? std::string() : sources[0].prim;
}

std::string shader_id(const Stage& stage, const std::string& shaderPath) {
    Attribute a = stage.attribute(shaderPath, "info:id");
    return a.value.strings.empty() ? std::string() : a.value.strings[0];
}

std::string source_asset_sub_identifier(const Stage& stage, const std::string& shaderPath,
                                        const std::string& sourceType) {
    Attribute a = stage.attribute(shaderPath, "info:" + sourceType + ":sourceAsset:subIdentifier");
    return a.value.strings.empty() ? std::string() : a.value.strings[0];
}

std::vector<PropertyRef> value_producing_attributes(const Stage& stage, const std::string& primPath,
                                                    const std::string& name) {
    std::vector<PropertyRef> out;
    // An unconnected input answers with itself when it holds a value; a connected one is resolved
    // by follow, with values allowed.
    if (stage.connections(primPath, name).empty()) {
        if (!stage.attribute(primPath, name).value.empty()) out.push_back({primPath, name});
        return out;
    }
    follow(stage, {primPath, name}, false, out, 0);
    return out;
}

}  // namespace qel::usd
