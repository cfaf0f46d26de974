/*
 * Turns URDF text into scene instances, one per link with something to draw. import_urdf copies
 * the text into its own null-terminated buffer, refuses deep nesting, parses it with rapidxml and
 * collects the robot-level materials by name. It then reads each link's first visual into a
 * record, maps link names to record indices and stores each joint against its child's index.
 * Finally it composes every record's placement up its joint chain and removes the placeholder
 * records. Placeholders stay in the array until that last step so that the indices the joints use
 * still match.
 */
#include "importers/urdf_importer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "asset_db/asset_root.h"
#include "core/file_utils.h"
#include "core/hash_map.h"
#include "core/log.h"
#include "core/math/axis.h"
#include "core/math/quaternion.h"
#include "core/memory_globals.h"
#include "core/string_cache.h"
#include "importers/importer_common.h"
#include "rapidxml/rapidxml.hpp"

namespace qel {
namespace {

constexpr const char* kTag = "URDF Importer";
// Links with no visual or no geometry get this type. They still carry joint chains for their
// children and are removed in the final compaction.
constexpr uint32_t kPlaceholderType = 4;

// The joint that places one record under another, held per record index. Parent -1 marks a root,
// and the defaults are the identity, so a link that no joint names stays at its own visual origin.
// Offset and rotation are already in engine axes.
struct UrdfLinkJoint {
    int32_t parent = -1;
    float3 offset = {0.0f, 0.0f, 0.0f};
    quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f};
};

using XmlNode = rapidxml::xml_node<char>;

// A missing node gives nullptr as well as a missing attribute, so a joint without <origin> passes
// nullptr on to parse_vec3 and rpy, which fall back to zeros and the identity.
const char* attribute(const XmlNode* node, const char* name) {
    if (!node) return nullptr;
    const rapidxml::xml_attribute<char>* a = node->first_attribute(name);
    return a ? a->value() : nullptr;
}

bool all_finite(const float* v, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

// std::stof's reading without its exceptions: false when no number converts.
bool parse_float(const char* text, float& out) {
    if (!text) return false;
    // strtof sets errno only on failure, so a stale ERANGE left from earlier would otherwise
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(text, &end);
    // On failure `out` is left unchanged, so the caller's default survives: a sphere without a
    // radius keeps r = 1.
    if (end == text || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// The file's Z-up axes in engine axes, by the mapping its meshes are imported
// with: both mappings are proper rotations, so a rotation maps by its axis and a
// scale by the same permutation without the sign.
struct UrdfAxes {
    bool convert;
    float3 point(float3 v) const { return importer_axis_map(v, convert); }
    // A scale takes the same permutation as a point, without the sign. Converted, (1, 2, 3)
    // becomes (2, 3, 1); unconverted, it becomes (3, 2, 1).
    float3 scale(float3 s) const { return convert ? float3(s.y, s.z, s.x) : float3(s.z, s.y, s.x); }
    // URDF's rpy is Rz(yaw) Ry(pitch) Rx(roll) about the file's fixed axes.
    quaternion rpy(const char* text) const {
        // A missing or unreadable rpy falls back to (0, 0, 0), which gives the identity
        // quaternion.
        const float3 a = parse_vec3(text, float3(0.0f, 0.0f, 0.0f));
        const quaternion qx(std::sin(a.x * 0.5f), 0.0f, 0.0f, std::cos(a.x * 0.5f));
        const quaternion qy(0.0f, std::sin(a.y * 0.5f), 0.0f, std::cos(a.y * 0.5f));
        const quaternion qz(0.0f, 0.0f, std::sin(a.z * 0.5f), std::cos(a.z * 0.5f));
        // The product qz·qy·qx gives roll first, then pitch, then yaw.
        const quaternion q = quaternion_mul(qz, quaternion_mul(qy, qx));
        // Only the vector part is mapped and w is kept. Since the mapping is a proper rotation,
        // this gives the same turn about the mapped axis. Converted, a roll about the file's X
        // becomes a turn about engine Z.
        const float3 axis = point(float3(q.x, q.y, q.z));
        return quaternion(axis.x, axis.y, axis.z, q.w);
    }
    // The engine's cylinder stands along engine Y; a URDF cylinder along its
    // link's Z, which the unconverted mapping sends to engine -X.
    quaternion cylinder() const {
        // Since h = sqrt(0.5), (0, 0, h, h) is a 90° turn about Z, which takes engine Y to -X.
        // Converted, the file's Z already maps to engine Y, so no turn is needed.
        const float h = std::sqrt(0.5f);
        return convert ? quaternion(0.0f, 0.0f, 0.0f, 1.0f) : quaternion(0.0f, 0.0f, h, h);
    }
};

// The text of <name> in a package.xml, trimmed; empty when there is none.
String package_xml_name(const char* path, Allocator* allocator) {
    String name(allocator);
    Vector<uint8_t> bytes(allocator);
    // Any truthy return from read_text_file leaves the name empty.
    if (read_text_file(path, bytes)) return name;
    const char* text = reinterpret_cast<const char*>(bytes.data());
    const char* open = std::strstr(text, "<name>");
    if (!open) return name;
    // Skips the six characters of "<name>".
    open += 6;
    const char* close = std::strstr(open, "</name>");
    if (!close) return name;
    while (open < close && (*open == ' ' || *open == '\n' || *open == '\r' || *open == '\t')) ++open;
    while (close > open && (close[-1] == ' ' || close[-1] == '\n' || close[-1] == '\r' || close[-1] == '\t')) --close;
    // With the trimming above, "  my_pkg\n" gives "my_pkg".
    return String(allocator, open, static_cast<uint32_t>(close - open));
}

// "a/b/c" gives "c"; a path with no slash is returned whole.
const char* last_component(const String& path) {
    const char* s = path.c_str();
    const char* slash = std::strrchr(s, '/');
    return slash ? slash + 1 : s;
}

// The shared inputs of cut_file_name. sourceDirectory and packageRoot may each be null, which
// turns off the package search and the recording of the root.
struct UrdfContext {
    Allocator* allocator;
    const char* rootFolder;
    const char* sourceDirectory;
    String* packageRoot;
};

// Cuts "package://" from a file name into `out`; with a source directory, a
// name whose join finds nothing is re-rooted at its package's folder (as a path
// relative to the URDF's folder, so that it resolves like any other name).
// False when a path could not be put together for want of memory.
bool cut_file_name(const char* name, const UrdfContext& ctx, String& out) {
    if (!out.assign(name ? name : "")) return false;
    char* c = out.mChars.mData;
    for (uint32_t i = 0; i < out.length(); ++i) {
        if (c[i] == '\\') c[i] = '/';
    }
    // A name without the scheme is kept as written, apart from the slashes.
    if (out.length() < 10 || std::strncmp(out.c_str(), "package://", 10) != 0) return true;
    String cut(ctx.allocator);
    if (!cut.assign(out.c_str() + 10)) return false;
    // Without a source directory there is nothing to search from, so the scheme is simply dropped.
    if (!ctx.sourceDirectory || cut.empty()) return out.assign(cut);

    String joined(ctx.allocator);
    if (!joined.assign(ctx.sourceDirectory) || !joined.append("/") || !joined.append(ctx.rootFolder) ||
        !joined.append("/") || !joined.append(cut.c_str())) {
        return false;
    }
    // When the plain join finds a file, the cut name already resolves and no search is made.
    if (path_exists(joined.c_str())) return out.assign(cut);

    const char* slash = std::strchr(cut.c_str(), '/');
    if (!slash) return out.assign(cut);
    const uint32_t packageLength = static_cast<uint32_t>(slash - cut.c_str());
    String package(ctx.allocator, cut.c_str(), packageLength);
    // A length that differs from the requested one means the String's storage could not be had.
    if (package.length() != packageLength) return false;
    // "package:///<path>" names no package: the path stays as written and the
    // root check decides; no folder is taken for the package root.
    if (package.empty() || std::strcmp(package.c_str(), ".") == 0 || std::strcmp(package.c_str(), "..") == 0) {
        return out.assign(cut);
    }
    String folder(ctx.allocator);
    if (!folder.assign(ctx.sourceDirectory)) return false;
    normalize_path(folder);
    String upward(ctx.allocator);
    for (uint32_t depth = 0; depth < 64; ++depth) {
        String xml(ctx.allocator);
        if (!xml.assign(folder) || !xml.append("/package.xml")) return false;
        const bool named = std::strcmp(last_component(folder), package.c_str()) == 0;
        if (named || (is_regular_file(xml.c_str()) &&
                      std::strcmp(package_xml_name(xml.c_str(), ctx.allocator).c_str(), package.c_str()) == 0)) {
            // The found folder is stored when no root is held yet, or when is_path_inside accepts
            // it against the held root. A failure to store it counts as a memory failure.
            if (ctx.packageRoot &&
                (ctx.packageRoot->empty() || is_path_inside(folder.c_str(), ctx.packageRoot->c_str())) &&
                !ctx.packageRoot->assign(folder)) {
                return false;
            }
            return out.assign(upward) && out.append(slash + 1);
        }
        // Stops at "", "/", "." or a ".." component, since naming the parent of these gives no
        // higher folder.
        if (folder.empty() || std::strcmp(folder.c_str(), "/") == 0 || std::strcmp(folder.c_str(), ".") == 0 ||
            std::strcmp(last_component(folder), "..") == 0) {
            break;
        }
        String parent = path_directory(folder.c_str(), ctx.allocator);
        // A single relative component has an empty parent. It becomes ".", so the next level
        // checks the working folder and then stops.
        if (parent.empty() && !parent.assign(".")) return false;
        if (!folder.assign(parent) || !upward.append("../")) return false;
    }
    return out.assign(cut);
}

// rapidxml recurses once per element level: deeper documents are refused before
// they are parsed, so that a file cannot exhaust the stack. Only open tags that
// are not self-closing add a level; comments, CDATA, declarations and quoted
// attribute values are skipped whole.
constexpr uint32_t kMaxXmlDepth = 1024;

const char* skip_past(const char* p, const char* end) {
    const char* found = std::strstr(p, end);
    // An unterminated construct runs to the end of the text, which ends the scan.
    return found ? found + std::strlen(end) : p + std::strlen(p);
}

// Counts open elements in one pass without allocating. "<a><b/></a>" peaks at depth 1, since <b/>
// closes itself.
bool xml_nesting_fits(const char* text) {
    uint32_t depth = 0;
    for (const char* p = text; *p;) {
        if (*p != '<') {
            ++p;
        } else if (std::strncmp(p, "<!--", 4) == 0) {
            p = skip_past(p + 4, "-->");
        } else if (std::strncmp(p, "<![CDATA[", 9) == 0) {
            p = skip_past(p + 9, "]]>");
        } else if (p[1] == '?') {
            p = skip_past(p + 2, "?>");
        } else if (p[1] == '!') {
            p = skip_past(p + 2, ">");
        } else if (p[1] == '/') {
            // A closing tag with no open element does not wrap the count below zero.
            if (depth > 0) --depth;
            p = skip_past(p + 2, ">");
        } else {
            // An open tag: find its '>' outside quotes; "/>" closes it at once.
            char quote = 0;
            bool selfClosing = false;
            for (++p; *p; ++p) {
                if (quote) {
                    if (*p == quote) quote = 0;
                } else if (*p == '"' || *p == '\'') {
                    quote = *p;
                } else if (*p == '>') {
                    // Only a '/' right before '>' marks the tag as self-closing. A '>' inside
                    // quotes was passed over above.
                    selfClosing = p[-1] == '/';
                    ++p;
                    break;
                }
            }
            if (!selfClosing && ++depth > kMaxXmlDepth) return false;
        }
    }
    return true;
}

// A material's colour and texture onto the link's override, each with its bit.
// False when the texture's name could not be had for want of memory.
bool apply_material(const XmlNode* material, InstanceAsset& record, const UrdfContext& ctx) {
    // A color without rgba comes out white through parse_rgba.
    if (const XmlNode* color = material->first_node("color")) {
        record.matOverride.albedoColor = parse_rgba(attribute(color, "rgba"));
        record.matOverride.set_properties(EMaterialProperty::AlbedoColor);
    }
    if (const XmlNode* texture = material->first_node("texture")) {
        if (const char* file = attribute(texture, "filename")) {
            String name(ctx.allocator);
            if (!cut_file_name(file, ctx, name)) return false;
            // A texture whose name is empty after cutting sets neither the texture nor its bit.
            if (!name.empty()) {
                record.matOverride.albedoTexture = intern_string(name.c_str());
                // The code treats an interned id of 0 as failure to store the string.
                if (record.matOverride.albedoTexture == 0) return false;
                record.matOverride.set_properties(EMaterialProperty::AlbedoTexture);
            }
        }
    }
    return true;
}

}  // namespace

float3 parse_vec3(const char* text, float3 fallback) {
    // Missing numbers stay 0: "1 2" gives (1, 2, 0), "abc" gives the fallback, and "1 nan" gives
    // the fallback because not every number is finite.
    if (!text) return fallback;
    float v[3] = {0.0f, 0.0f, 0.0f};
    const int n = std::sscanf(text, "%f %f %f", &v[0], &v[1], &v[2]);
    if (n < 1 || !all_finite(v, 3)) return fallback;
    return float3(v[0], v[1], v[2]);
}

float4 parse_vec4(const char* text, float4 fallback) {
    if (!text) return fallback;
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const int n = std::sscanf(text, "%f %f %f %f", &v[0], &v[1], &v[2], &v[3]);
    if (n < 1 || !all_finite(v, 4)) return fallback;
    return float4(v[0], v[1], v[2], v[3]);
}

float4 parse_rgba(const char* text) {
    if (!text) return float4(1.0f, 1.0f, 1.0f, 1.0f);
    // Alpha starts at 1, so "0.5 0.5 0.5" gives an opaque grey.
    float v[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    const int n = std::sscanf(text, "%f %f %f %f", &v[0], &v[1], &v[2], &v[3]);
    if (n < 1 || !all_finite(v, 4)) return float4(1.0f, 1.0f, 1.0f, 1.0f);
    return float4(v[0], v[1], v[2], v[3]);
}

EAssetResult import_urdf(const char* text, uint32_t length, const char* rootFolder, SceneAsset& scene,
                         const char* sourceDirectory, String* packageRoot, bool convertAxis) {
    const UrdfAxes axes{convertAxis};
    Allocator* allocator = memory_globals::system_allocator();
    Vector<char> buffer(allocator);
    // length + 1 would wrap to 0 here, so this size is refused before the resize.
    if (length == 0xFFFFFFFFu) {
        QEL_LOG_WARNING(kTag, "A urdf file of %u bytes is too large.", length);
        return EAssetResult::InvalidData;
    }
    if (!buffer.resize(length + 1u)) {
        QEL_LOG_ERROR(kTag, "Out of memory for a urdf file of %u bytes.", length);
        return EAssetResult::OutOfMemory;
    }
    // rapidxml parses in place, writing terminators into the text, so it needs a writable copy
    // with a trailing '\0'.
    if (length > 0 && text) std::memcpy(buffer.data(), text, length);
    buffer[length] = '\0';

    // The depth check runs before parse, because rapidxml recurses once per nested element.
    if (!xml_nesting_fits(buffer.data())) {
        QEL_LOG_WARNING(kTag, "The urdf file nests its elements more than %u levels deep.", kMaxXmlDepth);
        return EAssetResult::InvalidData;
    }
    rapidxml::xml_document<char> document;
    try {
        document.parse<0>(buffer.data());
    } catch (const rapidxml::parse_error& e) {
        QEL_LOG_WARNING(kTag, "The urdf file is not well-formed XML: %s", e.what());
        return EAssetResult::InvalidData;
    } catch (const std::bad_alloc&) {
        // The parser's node pool.
        QEL_LOG_ERROR(kTag, "Out of memory for the XML nodes of a urdf file of %u bytes.", length);
        return EAssetResult::OutOfMemory;
    } catch (const std::exception& e) {
        QEL_LOG_WARNING(kTag, "The urdf file could not be read: %s", e.what());
        return EAssetResult::InvalidData;
    }

    const XmlNode* robot = document.first_node("robot");
    if (!robot) {
        QEL_LOG_WARNING(kTag, "There is no \"robot\" root node in the urdf file.");
        return EAssetResult::InvalidData;
    }
    if (const char* name = attribute(robot, "name")) QEL_LOG_INFO(kTag, "Importing the urdf model %s.", name);
    const char* folder = rootFolder ? rootFolder : ".";
    // New records go after any already in the scene. Link and joint indices count from here, and a
    // memory failure shrinks the array back to this size.
    const uint32_t firstRecord = scene.instanceArray.size();
    auto out_of_memory = [&]() {
        QEL_LOG_ERROR(kTag, "Out of memory for the links and joints of the urdf file.");
        scene.instanceArray.shrink(firstRecord);
        return EAssetResult::OutOfMemory;
    };
    // scene.rootFolder is set here before any record exists. A later memory failure removes the
    // records but leaves this field set.
    const StringId rootId = intern_string(folder);
    if (rootId == 0) return out_of_memory();
    scene.rootFolder = rootId;
    const UrdfContext ctx{allocator, folder, sourceDirectory, packageRoot};

    // Robot-level materials by name, for visuals that only name one; a later
    // definition of a name replaces an earlier one.
    HashMap<String, const XmlNode*, HashMapKeyText64> materials(allocator);
    for (const XmlNode* m = robot->first_node("material"); m; m = m->next_sibling("material")) {
        const char* name = attribute(m, "name");
        // Unnamed materials cannot be looked up, so they are skipped.
        if (!name || !*name) continue;
        const XmlNode** slot = materials.find_or_insert(name);
        if (!slot) return out_of_memory();
        *slot = m;
    }
    HashMap<String, uint32_t, HashMapKeyText64> links(allocator);
    for (const XmlNode* link = robot->first_node("link"); link; link = link->next_sibling("link")) {
        const char* linkName = attribute(link, "name");
        const char* shownName = linkName ? linkName : "";
        InstanceAsset record;
        // A missing or empty link name stays 0 and is not interned. Such a link gets a record, but
        // no joint can name it.
        record.name = (linkName && *linkName) ? intern_string(linkName) : 0;
        if (linkName && *linkName && record.name == 0) return out_of_memory();
        bool placeholder = false;
        bool dropped = false;

        // Only the first <visual> is read; any others are ignored.
        const XmlNode* visual = link->first_node("visual");
        if (!visual) placeholder = true;
        if (visual) {
            if (const XmlNode* origin = visual->first_node("origin")) {
                // This is the visual's offset within its link. The joint chain is applied on top
                // of it below.
                record.position = axes.point(parse_vec3(attribute(origin, "xyz"), float3(0.0f)));
                record.rotation = axes.rpy(attribute(origin, "rpy"));
            }
            if (const XmlNode* material = visual->first_node("material")) {
                // Inline colour or texture wins; otherwise the name points at a
                // robot-level material (an unknown name sets nothing).
                bool applied = true;
                if (material->first_node("color") || material->first_node("texture")) {
                    applied = apply_material(material, record, ctx);
                } else if (const char* name = attribute(material, "name")) {
                    auto shared = materials.find(name);
                    if (shared != materials.end()) applied = apply_material(shared->value, record, ctx);
                }
                if (!applied) return out_of_memory();
            }
            const XmlNode* geometry = visual->first_node("geometry");
            if (!geometry) {
                placeholder = true;
            } else if (const XmlNode* mesh = geometry->first_node("mesh")) {
                const char* file = attribute(mesh, "filename");
                String name(allocator);
                if (!cut_file_name(file, ctx, name)) return out_of_memory();
                // A mesh without a usable file name drops the link. A dropped link never enters
                // `links`, so joints that name it are skipped and its children stay roots.
                if (!file || name.empty()) {
                    QEL_LOG_WARNING(kTag, "Link %s has no mesh geometry.", shownName);
                    dropped = true;
                } else {
                    record.type = EInstanceType::Mesh;
                    record.data.mesh.uri = intern_string(name.c_str());
                    if (record.data.mesh.uri == 0) return out_of_memory();
                    // A mesh without a scale attribute gets a scale of (1, 1, 1).
                    record.scale = axes.scale(parse_vec3(attribute(mesh, "scale"), float3(1.0f)));
                }
            } else if (const XmlNode* box = geometry->first_node("box")) {
                record.type = EInstanceType::Primitive;
                record.data.primitive.type = EPrimitiveType::Box;
                record.scale = axes.scale(parse_vec3(attribute(box, "size"), float3(1.0f)));
            } else if (const XmlNode* sphere = geometry->first_node("sphere")) {
                record.type = EInstanceType::Primitive;
                record.data.primitive.type = EPrimitiveType::Sphere;
                float r = 1.0f;
                parse_float(attribute(sphere, "radius"), r);
                // The radius becomes a uniform scale, so a radius of 0.25 gives (0.25, 0.25,
                // 0.25).
                record.scale = float3(r, r, r);
            } else if (const XmlNode* cylinder = geometry->first_node("cylinder")) {
                record.type = EInstanceType::Primitive;
                record.data.primitive.type = EPrimitiveType::Cylinder;
                float l = 2.0f;
                float r = 1.0f;
                parse_float(attribute(cylinder, "length"), l);
                parse_float(attribute(cylinder, "radius"), r);
                // The scale is (r, l/2, r), so the default length 2 gives a Y scale of 1. Length
                // 0.5 with radius 0.1 gives (0.1, 0.25, 0.1).
                record.scale = float3(r, l * 0.5f, r);
                // The axis turn is composed with any rotation the visual's origin set above.
                record.rotation = quaternion_mul(record.rotation, axes.cylinder());
            } else {
                QEL_LOG_WARNING(kTag, "Link %s has an unsupported geometry.", shownName);
                dropped = true;
            }
        }
        if (dropped) continue;
        if (placeholder) {
            record.type = static_cast<EInstanceType>(kPlaceholderType);
            record.scale = float3(1.0f, 1.0f, 1.0f);
        }
        // The index is taken before the push, so it is the position this record will have, counted
        // from firstRecord.
        const uint32_t index = scene.instanceArray.size() - firstRecord;
        if (linkName && *linkName) {
            // Both records stay in the scene, but only the last one can be a joint's parent or
            // child.
            if (links.find_index(linkName) != links.kNotFound) {
                QEL_LOG_WARNING(kTag, "Link %s is defined more than once; joints use the last one.", linkName);
            }
            uint32_t* slot = links.find_or_insert(linkName);
            if (!slot) return out_of_memory();
            *slot = index;
        }
        if (!scene.instanceArray.push_back(record)) return out_of_memory();
    }

    const uint32_t recordCount = scene.instanceArray.size() - firstRecord;
    Vector<UrdfLinkJoint> joints(allocator);
    // Every record starts as a root with an identity joint; the joint loop below overwrites the
    // entries it reaches.
    if (!joints.resize(recordCount)) return out_of_memory();
    for (const XmlNode* joint = robot->first_node("joint"); joint; joint = joint->next_sibling("joint")) {
        const char* jointName = attribute(joint, "name");
        const char* shownName = jointName ? jointName : "";
        const XmlNode* parent = joint->first_node("parent");
        const XmlNode* child = joint->first_node("child");
        const XmlNode* origin = joint->first_node("origin");  // none: the identity
        if (!parent || !child) {
            QEL_LOG_WARNING(kTag, "Joint %s is missing parent or child node", shownName);
            continue;
        }
        const char* parentName = attribute(parent, "link");
        const char* childName = attribute(child, "link");
        auto p = parentName ? links.find(parentName) : links.end();
        auto c = childName ? links.find(childName) : links.end();
        if (p == links.end() || c == links.end()) {
            QEL_LOG_WARNING(kTag, "Joint %s has invalid parent or child link.", shownName);
            continue;
        }
        const int32_t parentIndex = static_cast<int32_t>(p->value);
        const int32_t childIndex = static_cast<int32_t>(c->value);
        // A joint that would make a link its own ancestor is left out: the chain
        // above each link must end at a root.
        bool cycle = false;
        // Walks the chain upward from the new parent; reaching the child would make the child its
        // own ancestor. The step bound only limits the walk to the record count. Example: with A→B
        // stored, a joint with parent B and child A walks B, then A, and is refused.
        for (int32_t j = parentIndex, steps = 0; j != -1 && steps <= static_cast<int32_t>(recordCount);
             j = joints[static_cast<uint32_t>(j)].parent, ++steps) {
            if (j == childIndex) {
                cycle = true;
                break;
            }
        }
        if (cycle) {
            QEL_LOG_WARNING(kTag, "Joint %s would close a cycle of links; it is ignored.", shownName);
            continue;
        }
        // A second joint with the same child replaces the first one.
        UrdfLinkJoint& entry = joints[static_cast<uint32_t>(childIndex)];
        entry.parent = parentIndex;
        entry.offset = axes.point(parse_vec3(attribute(origin, "xyz"), float3(0.0f)));
        entry.rotation = axes.rpy(attribute(origin, "rpy"));
    }

    // Works from the record's own joint up to its root. At each level the position is rotated by
    // the joint, the offset is added, and the joint rotation is put in front. Example: with no
    // rotations, a child joint offset (1, 0, 0) under a parent joint offset (0, 2, 0) gives (1, 2,
    // 0). A parent's visual origin is not part of its children's chain.
    for (uint32_t i = 0; i < recordCount; ++i) {
        InstanceAsset& record = scene.instanceArray[firstRecord + i];
        for (int32_t j = static_cast<int32_t>(i); j != -1;) {
            const UrdfLinkJoint& e = joints[static_cast<uint32_t>(j)];
            record.position = quaternion_rotate(record.position, e.rotation);
            record.position = float3(record.position.x + e.offset.x, record.position.y + e.offset.y,
                                     record.position.z + e.offset.z);
            record.rotation = quaternion_mul(e.rotation, record.rotation);
            j = e.parent;
        }
    }

    // Compacts the array in place and keeps the order of the records that stay.
    uint32_t kept = firstRecord;
    for (uint32_t i = firstRecord; i < scene.instanceArray.size(); ++i) {
        if (static_cast<uint32_t>(scene.instanceArray[i].type) == kPlaceholderType) continue;
        if (kept != i) scene.instanceArray[kept] = scene.instanceArray[i];
        ++kept;
    }
    scene.instanceArray.shrink(kept);
    return EAssetResult::Success;
}

}  // namespace qel
