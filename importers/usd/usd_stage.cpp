// Composition of a stage from its layers. Each prim's opinions come from a
// tree of nodes (layer stack + description path): the root site, and below
// it the sites that arcs bring in, each with the map of its paths into its
// parent's namespace. A child prim's tree is its parent's carried down to the
// child's name, plus the arcs met at the child. Strength order walks the tree
// with siblings ranked by arc kind, specializes moved after everything else.
#include "importers/usd/usd_stage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <unistd.h>
#include <fstream>
#include <set>

#include "asset_db/asset_root.h"
#include "core/log.h"
#include "importers/usd/usd_package_names.h"

namespace qel::usd {
namespace {

constexpr const char* kTag = "USD Importer";
constexpr int kMaxArcDepth = 32;
constexpr size_t kMaxPrims = 1000000;
constexpr long kMaxNamespaceDepth = 256;
constexpr size_t kMaxIndexNodes = 4096;
constexpr size_t kMaxSiteNesting = 512;

// Kinds of arc, in the order in which siblings rank: local, inherits,
// relocates, variants, references, payloads, specializes.
enum class Arc : uint8_t { Root, Inherit, Relocate, Variant, Reference, Payload, Specialize };

const char* arc_name(Arc arc) {
    switch (arc) {
        case Arc::Inherit: return "inherit";
        case Arc::Specialize: return "specializes";
        case Arc::Reference: return "references";
        case Arc::Payload: return "payload";
        default: return "arc";
    }
}

// True when `path` is `prefix` or lies below it in namespace.
bool has_prefix(const std::string& path, const std::string& prefix) {
    if (prefix == "/") return !path.empty() && path[0] == '/';
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() == prefix.size()) return true;
    const char c = path[prefix.size()];
    return c == '/' || c == '.' || c == '[' || c == '{';
}

// "/A{v=x}B" -> "/A/B": where a description stands in namespace.
std::string strip_variants(const std::string& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '{') {
            out += path[i];
            continue;
        }
        size_t close = path.find('}', i);
        if (close == std::string::npos) break;
        i = close;
        if (close + 1 < path.size() && path[close + 1] != '/' && path[close + 1] != '.' && path[close + 1] != '{')
            out += '/';
    }
    return out;
}

uint32_t namespace_depth(const std::string& path) {
    return uint32_t(std::count(path.begin(), path.end(), '/') - (path == "/" ? 1 : 0));
}

// Maps paths of a node's namespace into its parent's. The pair with the
// longest matching source prefix maps a path; a result that a pair with a
// longer target claims for its own source is refused, as is a path no pair
// covers (a reference maps only the prim it names).
struct PathMap {
    std::vector<std::pair<std::string, std::string>> pairs;

    std::string apply(const std::string& path) const {
        const std::pair<std::string, std::string>* best = nullptr;
        for (const auto& pair : pairs)
            if (has_prefix(path, pair.first) && (!best || pair.first.size() > best->first.size())) best = &pair;
        if (!best) return std::string();
        std::string out = best->first == "/" ? path : best->second + path.substr(best->first.size());
        for (const auto& pair : pairs)
            if (&pair != best && pair.second.size() > best->second.size() && has_prefix(out, pair.second))
                return std::string();
        return out;
    }
    bool maps_root() const {
        for (const auto& pair : pairs)
            if (pair.first == "/") return true;
        return false;
    }
};

// One node of a prim index: the opinions of one site (layer stack and
// description path), brought in by an arc from its parent node.
struct GraphNode {
    uint32_t stack = 0;
    std::string site;
    Arc arc = Arc::Root;
    int32_t parent = -1;
    std::vector<int32_t> children;  // strongest first
    PathMap toParent;
    uint32_t depth = 0;    // namespace depth at which the arc was met; deeper is stronger
    uint32_t sibling = 0;  // place in the authored list of its arc
    uint32_t added = 0;    // when it joined the index
    int32_t origin = -1;   // an implied class: the node it was carried up from
    bool implied = false;
    bool inert = false;      // gives no opinions (local opinions below an instance)
    bool ancestral = false;  // came from the parent prim's index
    bool hasSpecs = false;
    bool variantsDone = false;
};

struct Node {
    uint32_t stack = 0;
    std::string site;  // description path inside the stack
    int32_t graphNode = 0;
};

struct PrimIndex {
    std::vector<GraphNode> graph;  // node 0 is the root
    std::vector<Node> nodes;       // nodes with opinions, strongest first
    uint32_t nextAdded = 0;
    bool directArcs = false;  // arcs met at the prim itself: an instanceable prim with them is an instance
};

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ends_with(const std::string& s, const char* ext) {
    std::string l = lower(s);
    size_t n = std::char_traits<char>::length(ext);
    return l.size() >= n && l.compare(l.size() - n, n, ext) == 0;
}

// "a/./b/../c" -> "a/c"; false when ".." climbs above the start.
bool normalise(const std::string& path, std::string& out) {
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return true;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool split_package(const std::string& path, std::string& package, std::string& inner) {
    return split_package_relative_path(path, package, inner);
}

}  // namespace

struct Stage::Impl {
    struct LayerStack {
        std::vector<const Layer*> layers;  // strongest first
        // Prims its layers move, (source, target): what arcs bring in at the
        // source stands at the target instead.
        std::vector<std::pair<std::string, std::string>> relocates;
    };
    struct Package {
        std::vector<uint8_t> bytes;
        std::vector<PackageEntry> entries;
    };

    std::string rootDirectory;  // the asset root when no load set one
    std::string rootPackage;    // set when the stage is a package
    std::map<std::string, std::unique_ptr<Layer>> layers;
    std::map<std::string, Package> packages;
    std::deque<LayerStack> stacks;  // grows while composing: references must stay valid
    std::map<std::string, uint32_t> stackOfLayer;
    std::map<std::pair<uint32_t, std::string>, PrimIndex> indexes;
    std::set<std::pair<uint32_t, std::string>> building;
    mutable std::set<std::string> logged;

    void log_once(const std::string& message) const {
        if (logged.insert(message).second) QEL_LOG_INFO(kTag, "%s", message.c_str());
    }

    Package* package(const std::string& path) {
        auto it = packages.find(path);
        if (it != packages.end()) return &it->second;
        std::ifstream file(path, std::ios::binary);
        if (!file) return nullptr;
        Package p;
        p.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        std::string error;
        if (!read_usdz_entries(p.bytes.data(), p.bytes.size(), p.entries, error)) {
            QEL_LOG_WARNING(kTag, "Package %s cannot be read: %s", path.c_str(), error.c_str());
            return nullptr;
        }
        return &(packages[path] = std::move(p));
    }

    const PackageEntry* entry(Package& p, const std::string& inner) const {
        for (const PackageEntry& e : p.entries)
            if (e.name == inner) return &e;
        return nullptr;
    }

    bool read_bytes(const std::string& identifier, std::vector<uint8_t>& bytes, const uint8_t** data, size_t* size) {
        std::string pkg, inner;
        if (split_package(identifier, pkg, inner)) {
            Package* p = package(pkg);
            const PackageEntry* e = p ? entry(*p, inner) : nullptr;
            if (!e) return false;
            if (!e->stored) {
                QEL_LOG_WARNING(kTag, "Package entry %s is compressed; only stored entries are read.", identifier.c_str());
                return false;
            }
            *data = p->bytes.data() + e->offset;
            *size = e->size;
            return true;
        }
        std::ifstream file(identifier, std::ios::binary);
        if (!file) return false;
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        *data = bytes.data();
        *size = bytes.size();
        return true;
    }

    const Layer* load_layer(const std::string& identifier, std::string& error) {
        auto it = layers.find(identifier);
        if (it != layers.end()) return it->second.get();
        std::string id = identifier;
        // A package stands for its first entry, its root layer.
        if (ends_with(id, ".usdz")) {
            Package* p = package(id);
            if (!p || p->entries.empty()) {
                error = "cannot read package " + id;
                return nullptr;
            }
            id = id + "[" + p->entries[0].name + "]";
            if (auto again = layers.find(id); again != layers.end()) return again->second.get();
        }
        std::vector<uint8_t> bytes;
        const uint8_t* data = nullptr;
        size_t size = 0;
        if (!read_bytes(id, bytes, &data, &size)) {
            error = "cannot read " + id;
            return nullptr;
        }
        auto layer = std::make_unique<Layer>();
        layer->identifier = id;
        std::string pkg, inner;
        std::string name = split_package(id, pkg, inner) ? inner : id;
        size_t slash = name.rfind('/');
        layer->displayName = slash == std::string::npos ? name : name.substr(slash + 1);
        if (id != identifier) {
            // A package's root layer is shown by the package's name.
            size_t cut = identifier.rfind('/');
            layer->displayName = cut == std::string::npos ? identifier : identifier.substr(cut + 1);
        }
        if (!read_layer_bytes(name, data, size, *layer, error)) {
            error = id + ": " + error;
            return nullptr;
        }
        const Layer* result = layer.get();
        layers[identifier] = std::move(layer);
        return result;
    }

    // The layer and its sublayers, strongest first.
    bool gather(const Layer* layer, std::vector<const Layer*>& out, int depth) {
        if (depth > kMaxArcDepth) return false;
        for (const Layer* l : out)
            if (l == layer) return true;  // a cycle: already in the stack
        out.push_back(layer);
        const Field* subs = layer->field("/", "subLayers");
        if (!subs) return true;
        for (const std::string& sub : subs->value.strings) {
            AssetPath asset = resolve(sub, layer->identifier);
            std::string error;
            const Layer* child = asset.path.empty() ? nullptr : load_layer(asset.path, error);
            if (!child) {
                QEL_LOG_WARNING(kTag, "Sublayer %s of %s cannot be read: %s", sub.c_str(), layer->identifier.c_str(),
                                error.c_str());
                continue;
            }
            gather(child, out, depth + 1);
        }
        return true;
    }

    int64_t stack_for(const Layer* root) {
        auto it = stackOfLayer.find(root->identifier);
        if (it != stackOfLayer.end()) return it->second;
        LayerStack stack;
        gather(root, stack.layers, 0);
        gather_relocates(stack);
        stacks.push_back(std::move(stack));
        uint32_t index = uint32_t(stacks.size() - 1);
        stackOfLayer[root->identifier] = index;
        return index;
    }

    // The relocates of a stack's layers, a stronger layer's word on a source
    // winning. Pairs that cannot move a prim are left out with a log line.
    void gather_relocates(LayerStack& stack) {
        for (const Layer* layer : stack.layers) {
            const Field* f = layer->field("/", "layerRelocates");
            if (!f) continue;
            const std::vector<std::string>& paths = f->value.strings;
            for (size_t i = 0; i + 1 < paths.size(); i += 2) {
                const std::string& source = paths[i];
                const std::string& target = paths[i + 1];
                bool known = false;
                for (const auto& pair : stack.relocates) known = known || pair.first == source;
                if (known) continue;
                if (!is_movable_prim_path(source) || !is_movable_prim_path(target) || has_prefix(source, target) ||
                    has_prefix(target, source)) {
                    log_once("Layer " + layer->identifier + " relocates " + source + " to " + target +
                             ", which moves no prim; it is left out.");
                    continue;
                }
                stack.relocates.emplace_back(source, target);
            }
        }
    }

    // A prim below a root prim, without variant selections or properties.
    static bool is_movable_prim_path(const std::string& path) {
        if (path.size() < 4 || path[0] != '/' || path.back() == '/') return false;
        if (path.find_first_of(".{}[]<>") != std::string::npos || path.find("//") != std::string::npos) return false;
        return std::count(path.begin(), path.end(), '/') >= 2;
    }

    // The source relocated to `target` in a stack; empty when none.
    std::string relocation_source(uint32_t stack, const std::string& target) const {
        for (const auto& [source, to] : stacks[stack].relocates)
            if (to == target) return source;
        return std::string();
    }

    // True when a relocation of the stack starts, ends or leaves a child of `site`.
    bool relocation_touches(uint32_t stack, const std::string& site) const {
        for (const auto& [source, target] : stacks[stack].relocates)
            if (target == site || parent_path(source) == site || parent_path(target) == site) return true;
        return false;
    }

    // A path of a stack's namespace with its relocates applied: what lies at
    // or below a source lies at or below its target.
    std::string relocate(uint32_t stack, const std::string& path) const {
        const std::pair<std::string, std::string>* best = nullptr;
        for (const auto& pair : stacks[stack].relocates)
            if (has_prefix(path, pair.first) && (!best || pair.first.size() > best->first.size())) best = &pair;
        return best ? best->second + path.substr(best->first.size()) : path;
    }

    AssetPath resolve(const std::string& authored, const std::string& layerId) const {
        AssetPath out;
        out.authored = authored;
        if (authored.empty()) return out;
        std::string pkg, inner;
        std::string normal;
        if (split_package(layerId, pkg, inner)) {
            // Inside a package: relative to the layer's folder in the package.
            if (authored[0] == '/') {
                QEL_LOG_WARNING(kTag, "Asset path %s in package %s leaves the package; it is refused.",
                                authored.c_str(), pkg.c_str());
                return out;
            }
            std::string base = directory_of(inner);
            if (!normalise(base.empty() ? authored : base + "/" + authored, normal) || normal.empty()) {
                QEL_LOG_WARNING(kTag, "Asset path %s in package %s leaves the package; it is refused.",
                                authored.c_str(), pkg.c_str());
                return out;
            }
            out.path = pkg + "[" + normal + "]";
            out.packageRelative = true;
            auto it = packages.find(pkg);
            if (it != packages.end())
                for (const PackageEntry& e : it->second.entries) out.resolved = out.resolved || e.name == normal;
            return out;
        }
        // Like every path a model names: against the folder of the layer that
        // authors it, inside the asset root of the load (the stage's own folder
        // when nothing set one).
        const std::string joined = authored[0] == '/' ? authored : directory_of(layerId) + "/" + authored;
        const char* root = *current_asset_root() ? current_asset_root()
                                                 : rootDirectory.empty() ? "/" : rootDirectory.c_str();
        if (!normalise(joined, normal) || !is_path_inside(root, normal.c_str())) {
            const std::string namedIn = directory_of(layerId);
            QEL_LOG_WARNING("ASSETDB", "Refused path %s (named in %s): it leaves the asset root %s.", authored.c_str(),
                            namedIn.empty() ? "." : namedIn.c_str(), root);
            return out;
        }
        out.path = normal;
        std::ifstream probe(normal, std::ios::binary);
        out.resolved = static_cast<bool>(probe);
        return out;
    }

    // ---- composition ----

    template <typename Fn>
    void each_layer(uint32_t stack, const std::string& path, Fn fn) const {
        for (const Layer* layer : stacks[stack].layers)
            if (const PathDesc* desc = layer->find(path)) fn(*layer, *desc);
    }
    bool has_desc(uint32_t stack, const std::string& path) const {
        for (const Layer* layer : stacks[stack].layers)
            if (layer->find(path)) return true;
        return false;
    }

    // A path authored in a node's layers, in the namespace of the index's
    // prim; empty when an arc on the way does not map it.
    std::string map_to_root(const PrimIndex& idx, int32_t node, std::string path) const {
        for (int32_t n = node; n > 0 && !path.empty(); n = idx.graph[size_t(n)].parent) {
            path = idx.graph[size_t(n)].toParent.apply(path);
            // Paths an arc brings into a stack follow that stack's relocates.
            if (!path.empty()) path = relocate(idx.graph[size_t(idx.graph[size_t(n)].parent)].stack, path);
        }
        return path;
    }

    // A path list edited by the layers of a stack, weakest first.
    std::vector<std::string> composed_paths(uint32_t stack, const std::string& site, const char* key) const {
        std::vector<std::string> out;
        const auto& ls = stacks[stack].layers;
        for (auto layer = ls.rbegin(); layer != ls.rend(); ++layer) {
            const Field* f = (*layer)->field(site, key);
            if (f && f->isListOp) f->names.apply(out);
        }
        return out;
    }

    static bool stronger_sibling(const GraphNode& a, const GraphNode& b) {
        if (a.arc != b.arc) return a.arc < b.arc;
        if (a.depth != b.depth) return a.depth > b.depth;
        if (a.implied != b.implied) return !a.implied;
        if (!a.implied && a.sibling != b.sibling) return a.sibling < b.sibling;
        return a.added < b.added;
    }

    static void insert_child(PrimIndex& idx, int32_t parent, int32_t child) {
        auto& kids = idx.graph[size_t(parent)].children;
        auto at = std::find_if(kids.begin(), kids.end(), [&](int32_t k) {
            return stronger_sibling(idx.graph[size_t(child)], idx.graph[size_t(k)]);
        });
        kids.insert(at, child);
    }

    static void preorder(const PrimIndex& idx, int32_t start, bool skipSpecializes, std::vector<int32_t>& out) {
        std::vector<int32_t> todo{start};
        while (!todo.empty()) {
            int32_t n = todo.back();
            todo.pop_back();
            out.push_back(n);
            const auto& kids = idx.graph[size_t(n)].children;
            for (auto k = kids.rbegin(); k != kids.rend(); ++k)
                if (!skipSpecializes || idx.graph[size_t(*k)].arc != Arc::Specialize) todo.push_back(*k);
        }
    }

    // Every node, strongest first. Specializes are weaker than everything
    // else: they follow the rest, ranked by where each stands in the tree,
    // a class carried up to the root just before the one it came from.
    static std::vector<int32_t> strength_order(const PrimIndex& idx) {
        std::vector<int32_t> out;
        if (idx.graph.empty()) return out;
        std::vector<int32_t> all;
        preorder(idx, 0, false, all);
        std::vector<size_t> position(idx.graph.size(), 0);
        for (size_t i = 0; i < all.size(); ++i) position[size_t(all[i])] = i;
        struct Ranked {
            int32_t node;
            size_t origin;
            uint32_t level;
        };
        std::vector<Ranked> specializes;
        for (int32_t n : all) {
            if (idx.graph[size_t(n)].arc != Arc::Specialize) continue;
            // One below the root ranks by the node it was carried up from,
            // every other by its own place.
            const GraphNode& g = idx.graph[size_t(n)];
            const int32_t origin = g.implied && g.parent == 0 && g.origin >= 0 ? g.origin : n;
            uint32_t level = 0;
            for (int32_t p = idx.graph[size_t(n)].parent; p >= 0; p = idx.graph[size_t(p)].parent) ++level;
            specializes.push_back({n, position[size_t(origin)], level});
        }
        std::stable_sort(specializes.begin(), specializes.end(), [](const Ranked& a, const Ranked& b) {
            return a.origin != b.origin ? a.origin < b.origin : a.level < b.level;
        });
        preorder(idx, 0, true, out);
        for (const Ranked& s : specializes) preorder(idx, s.node, true, out);
        return out;
    }

    static void finish(PrimIndex& idx) {
        idx.nodes.clear();
        idx.directArcs = false;
        std::set<std::pair<uint32_t, std::string>> seen;
        for (int32_t n : strength_order(idx)) {
            const GraphNode& g = idx.graph[size_t(n)];
            idx.directArcs = idx.directArcs || (n > 0 && !g.ancestral);
            // A site reached twice (diamond arcs) keeps its strongest place.
            if (!g.inert && g.hasSpecs && seen.emplace(g.stack, g.site).second)
                idx.nodes.push_back(Node{g.stack, g.site, n});
        }
    }

    // Copies the nodes of `from` below `under`, their sites extended by
    // `name`; a node without opinions is kept only for the nodes below it.
    // Returns the copies, parents first.
    std::vector<int32_t> copy_extended(const PrimIndex& from, const std::string& name, PrimIndex& to, int32_t under,
                                       bool ancestral, bool instance) {
        const size_t n = from.graph.size();
        std::vector<std::string> sites(n);
        std::vector<char> specs(n, 0), keep(n, 0);
        for (size_t i = n; i-- > 0;) {
            const GraphNode& g = from.graph[i];
            sites[i] = append_child_path(g.site, name);
            specs[i] = has_desc(g.stack, sites[i]);
            // A node whose stack relocates something here stays for that.
            keep[i] = keep[i] || specs[i] || (i == 0 && under < 0) ||
                      (!g.inert && relocation_touches(g.stack, strip_variants(sites[i])));
            if (keep[i] && g.parent >= 0) keep[size_t(g.parent)] = 1;
        }
        std::vector<int32_t> remap(n, -1), made;
        for (size_t i = 0; i < n; ++i) {
            if (!keep[i]) continue;
            const GraphNode& g = from.graph[i];
            if (i == 0 && under >= 0) {
                remap[0] = under;
                continue;
            }
            GraphNode c;
            c.stack = g.stack;
            c.site = sites[i];
            c.arc = g.arc;
            c.parent = g.parent >= 0 ? remap[size_t(g.parent)] : -1;
            c.toParent = g.toParent;
            c.depth = g.depth;
            c.sibling = g.sibling;
            c.added = to.nextAdded++;
            c.origin = g.origin >= 0 ? remap[size_t(g.origin)] : -1;
            c.implied = g.implied;
            // Below an instance only what its own arcs bring in counts; a
            // class carried within its layer stack stays without opinions.
            c.inert = (g.inert && (ancestral || g.implied)) || (ancestral && instance && (i == 0 || g.ancestral));
            c.ancestral = ancestral;
            c.hasSpecs = specs[i];
            remap[i] = int32_t(to.graph.size());
            made.push_back(remap[i]);
            to.graph.push_back(std::move(c));
        }
        for (size_t i = 0; i < n; ++i) {
            if (!keep[i] || remap[i] < 0 || (i == 0 && under >= 0)) continue;
            for (int32_t k : from.graph[i].children)
                if (remap[size_t(k)] >= 0) to.graph[size_t(remap[i])].children.push_back(remap[size_t(k)]);
        }
        if (under >= 0)
            for (int32_t k : from.graph[0].children)
                if (remap[size_t(k)] >= 0) insert_child(to, under, remap[size_t(k)]);
        return made;
    }

    // Adds an arc from `parent` to `site` in `stack` and composes what it brings in.
    int32_t add_arc(PrimIndex& idx, int32_t parent, Arc arc, uint32_t stack, const std::string& site, PathMap map,
                    uint32_t sibling, uint32_t depth, bool implied, int32_t origin, const std::string& primPath,
                    const std::string& describe) {
        if (site.empty() || site[0] != '/') return -1;
        if (idx.graph.size() >= kMaxIndexNodes) {
            log_once("Composition of " + primPath + " brings in more than " + std::to_string(kMaxIndexNodes) +
                     " sites; the rest are left out.");
            return -1;
        }
        const std::string target = strip_variants(site);
        uint32_t chain = 0;
        for (int32_t m = parent; m >= 0; m = idx.graph[size_t(m)].parent, ++chain) {
            const GraphNode& g = idx.graph[size_t(m)];
            const std::string s = strip_variants(g.site);
            if (arc == Arc::Variant || g.stack != stack || !(has_prefix(target, s) || has_prefix(s, target))) continue;
            // The target holds the prim or lies inside it: its opinions would repeat without end.
            if (!implied)
                QEL_LOG_WARNING(kTag, "The %s of %s to %s would make the prim part of itself; it is left out.",
                                arc_name(arc), primPath.c_str(), describe.c_str());
            return -1;
        }
        if (chain > kMaxArcDepth) {
            log_once("Composition arcs nested too deeply at " + primPath + ", deeper arcs are left out.");
            return -1;
        }
        GraphNode node;
        node.stack = stack;
        node.site = site;
        node.arc = arc;
        node.parent = parent;
        node.toParent = std::move(map);
        node.depth = depth;
        node.sibling = sibling;
        node.added = idx.nextAdded++;
        node.implied = implied;
        node.origin = origin;
        node.hasSpecs = has_desc(stack, site);
        // A class carried up without leaving its layer stack gives its
        // opinions where it was met; here it only carries further.
        node.inert = implied && origin >= 0 && idx.graph[size_t(origin)].stack == stack &&
                     strip_variants(idx.graph[size_t(origin)].site) == target;
        // A relocation source gives no opinions of its own stack: only what
        // arcs above it bring in moves to the target.
        if (arc == Arc::Relocate) {
            node.inert = true;
            for (const Layer* layer : stacks[stack].layers)
                if (layer->find(site) && logged.insert("relocation source " + layer->identifier + site).second)
                    QEL_LOG_WARNING(kTag, "The layer %s has an opinion at the relocation source path %s, which is ignored.",
                                    layer->identifier.c_str(), site.c_str());
        }
        const int32_t id = int32_t(idx.graph.size());
        idx.graph.push_back(std::move(node));
        insert_child(idx, parent, id);
        // The target's ancestors' arcs reach it too (a carried class keeps
        // those of the class it was carried from).
        std::vector<int32_t> grafted;
        const std::string up = parent_path(target);
        if (arc != Arc::Variant && !implied && !up.empty() && up != "/") {
            const PrimIndex& ancestors = site_index(stack, up);
            if (!ancestors.graph.empty()) grafted = copy_extended(ancestors, path_name(target), idx, id, false, false);
        }
        elaborate(idx, id, depth, primPath);
        for (int32_t g : grafted) elaborate(idx, g, depth, primPath);
        return id;
    }

    // The arcs authored at a node's site, and the classes they bring in
    // carried up to the stronger layer stacks above it.
    void elaborate(PrimIndex& idx, int32_t n, uint32_t depth, const std::string& primPath) {
        if (idx.graph[size_t(n)].inert) return;
        const uint32_t stack = idx.graph[size_t(n)].stack;
        const std::string site = idx.graph[size_t(n)].site;
        const std::string at = strip_variants(site);
        // A relocation target takes in what stands at its source.
        const std::string source = relocation_source(stack, at);
        if (!source.empty()) {
            bool added = false;
            for (int32_t k : idx.graph[size_t(n)].children)
                added = added || (idx.graph[size_t(k)].arc == Arc::Relocate && idx.graph[size_t(k)].site == source);
            if (!added)
                add_arc(idx, n, Arc::Relocate, stack, source, PathMap{{{"/", "/"}}}, 0, depth, false, -1, primPath,
                        source);
        }
        if (!idx.graph[size_t(n)].hasSpecs) return;
        for (Arc arc : {Arc::Inherit, Arc::Specialize}) {
            uint32_t k = 0;
            for (const std::string& target : composed_paths(stack, site, arc == Arc::Inherit ? "inheritPaths" : "specializes"))
                add_arc(idx, n, arc, stack, target, PathMap{{{target, at}, {"/", "/"}}}, k++, depth, false, -1, primPath,
                        target);
        }
        const auto& layersOfStack = stacks[stack].layers;
        for (const char* kind : {"references", "payload"}) {
            // Compose the list edits weakest first, remembering who authored each item.
            std::vector<std::pair<Reference, std::string>> items;
            for (auto it = layersOfStack.rbegin(); it != layersOfStack.rend(); ++it) {
                const Field* f = (*it)->field(site, kind);
                if (!f || !f->isReferenceListOp) continue;
                std::vector<Reference> list;
                for (const auto& item : items) list.push_back(item.first);
                f->references.apply(list);
                std::vector<std::pair<Reference, std::string>> next;
                for (const Reference& r : list) {
                    std::string author = (*it)->identifier;
                    for (const auto& old : items)
                        if (old.first == r) author = old.second;
                    next.emplace_back(r, author);
                }
                items = std::move(next);
            }
            uint32_t k = 0;
            for (const auto& [ref, author] : items) {
                uint32_t target = stack;
                if (!ref.assetPath.empty()) {
                    AssetPath asset = resolve(ref.assetPath, author);
                    std::string error;
                    const Layer* layer = asset.path.empty() ? nullptr : load_layer(asset.path, error);
                    if (!layer) {
                        QEL_LOG_WARNING(kTag, "The %s %s of %s cannot be read: %s", kind, ref.assetPath.c_str(),
                                        primPath.c_str(), error.c_str());
                        continue;
                    }
                    target = uint32_t(stack_for(layer));
                }
                std::string prim = ref.primPath;
                if (prim.empty()) {
                    for (const Layer* l : stacks[target].layers) {
                        const Field* f = l->field("/", "defaultPrim");
                        if (f && !f->value.strings.empty() && !f->value.strings[0].empty()) {
                            prim = "/" + f->value.strings[0];
                            break;
                        }
                    }
                }
                if (prim.empty() || !has_desc(target, prim)) {
                    QEL_LOG_WARNING(kTag, "The %s of %s names no prim (%s%s); it is left out.", kind, primPath.c_str(),
                                    ref.assetPath.c_str(), ref.primPath.c_str());
                    continue;
                }
                // A reference maps only the prim it names, one inside the same
                // layer stack every other path too.
                PathMap map{{{prim, at}}};
                if (ref.assetPath.empty()) map.pairs.emplace_back("/", "/");
                add_arc(idx, n, kind[0] == 'r' ? Arc::Reference : Arc::Payload, target, prim, std::move(map), k++,
                        depth, false, -1, primPath, ref.assetPath + prim);
            }
        }
        each_layer(stack, site, [&](const Layer&, const PathDesc& desc) {
            if (desc.find("clips")) log_once("Prim " + primPath + " uses clips, which are not composed.");
        });
        carry_classes(idx, n, primPath);
    }

    // A class that a node inherits or specializes also stands, mapped into
    // the parent's namespace, in the parent's layer stack (global classes
    // keep their path), so a stronger layer can speak for every prim of it.
    void carry_classes(PrimIndex& idx, int32_t n, const std::string& primPath) {
        // A class's own classes travel with it, from the node that inherits it.
        if (n <= 0 || idx.graph[size_t(n)].arc == Arc::Inherit || idx.graph[size_t(n)].arc == Arc::Specialize) return;
        PathMap transfer = idx.graph[size_t(n)].toParent;
        if (!transfer.maps_root()) transfer.pairs.emplace_back("/", "/");
        carry_class_tree(idx, idx.graph[size_t(n)].parent, n, transfer, primPath);
    }

    void carry_class_tree(PrimIndex& idx, int32_t dest, int32_t src, const PathMap& transfer,
                          const std::string& primPath) {
        const std::vector<int32_t> kids = idx.graph[size_t(src)].children;
        bool added = false;
        for (int32_t c : kids) {
            const Arc arc = idx.graph[size_t(c)].arc;
            if (arc != Arc::Inherit && arc != Arc::Specialize) continue;
            const std::string mapped = transfer.apply(strip_variants(idx.graph[size_t(c)].site));
            if (mapped.empty()) continue;
            const uint32_t stack = idx.graph[size_t(dest)].stack;
            int32_t carried = -1;
            for (int32_t k : idx.graph[size_t(dest)].children) {
                const GraphNode& g = idx.graph[size_t(k)];
                if (g.arc == arc && g.stack == stack && strip_variants(g.site) == mapped) carried = k;
            }
            if (carried < 0) {
                const std::string at = strip_variants(idx.graph[size_t(dest)].site);
                carried = add_arc(idx, dest, arc, stack, mapped, PathMap{{{mapped, at}, {"/", "/"}}},
                                  idx.graph[size_t(c)].sibling, idx.graph[size_t(c)].depth, true, c, primPath, mapped);
                if (carried < 0) continue;
                added = true;
            }
            carry_class_tree(idx, carried, c, transfer, primPath);
        }
        if (added) carry_classes(idx, dest, primPath);
    }

    // Variant selections are made last, from the strongest opinion of the
    // whole index, and what a selected variant brings in joins it.
    void select_variants(PrimIndex& idx, uint32_t depth, const std::string& primPath) {
        std::vector<int32_t> order = strength_order(idx);
        for (size_t next = 0; next < order.size(); ++next) {
            const int32_t n = order[next];
            const GraphNode& g = idx.graph[size_t(n)];
            if (g.variantsDone || g.inert || !g.hasSpecs) continue;
            idx.graph[size_t(n)].variantsDone = true;
            const size_t before = idx.graph.size();
            const uint32_t stack = idx.graph[size_t(n)].stack;
            const std::string site = idx.graph[size_t(n)].site;
            std::vector<std::string> sets;
            const auto& ls = stacks[stack].layers;
            for (auto it = ls.rbegin(); it != ls.rend(); ++it)
                if (const Field* f = (*it)->field(site, "variantSetNames")) f->names.apply(sets);
            uint32_t k = 0;
            for (const std::string& set : sets) {
                std::string chosen = selection(idx, order, set);
                if (chosen.empty()) continue;
                std::string variant = site + "{" + set + "=" + chosen + "}";
                if (has_desc(stack, variant))
                    add_arc(idx, n, Arc::Variant, stack, variant, PathMap{{{"/", "/"}}}, k++, depth, false, -1,
                            primPath, variant);
            }
            if (idx.graph.size() != before) {
                // What the variants brought in may hold stronger selections: start over.
                order = strength_order(idx);
                next = size_t(-1);
            }
        }
    }

    std::string selection(const PrimIndex& idx, const std::vector<int32_t>& order, const std::string& set) const {
        for (int32_t n : order) {
            const GraphNode& g = idx.graph[size_t(n)];
            if (g.inert || !g.hasSpecs) continue;
            for (const Layer* layer : stacks[g.stack].layers) {
                const Field* f = layer->field(g.site, "variantSelection");
                if (!f) continue;
                auto it = f->selections.find(set);
                if (it != f->selections.end()) return it->second;
            }
        }
        return std::string();
    }

    bool is_instance(const PrimIndex& idx) const {
        if (!idx.directArcs) return false;
        const Field* f = strongest(idx, "", "instanceable");
        return f && !f->value.numbers.empty() && f->value.numbers[0] != 0;
    }

    // The opinions on `path` in `stack` and what arcs bring in: the
    // parent's nodes carried down to the child's name, then every arc met
    // at this level. The stage's prims are the sites of its root stack.
    PrimIndex build(uint32_t stack, const std::string& path) {
        PrimIndex idx;
        if (path == "/") {
            GraphNode root;
            root.stack = stack;
            root.site = "/";
            root.hasSpecs = true;
            idx.graph.push_back(std::move(root));
            finish(idx);
            return idx;
        }
        std::string parent = parent_path(path);
        if (parent.empty()) parent = "/";
        const PrimIndex& up = site_index(stack, parent);
        if (up.graph.empty()) return idx;
        const bool instance = stack == 0 && parent != "/" && is_instance(up);
        copy_extended(up, path_name(path), idx, -1, true, instance);
        const uint32_t depth = namespace_depth(strip_variants(path));
        std::vector<int32_t> order;
        preorder(idx, 0, false, order);
        for (int32_t n : order) elaborate(idx, n, depth, path);
        select_variants(idx, depth, path);
        finish(idx);
        return idx;
    }

    const PrimIndex& site_index(uint32_t stack, const std::string& path) {
        static const PrimIndex kNone;
        auto key = std::make_pair(stack, path);
        auto it = indexes.find(key);
        if (it != indexes.end()) return it->second;
        if (indexes.size() >= kMaxPrims) {
            // Past the budget nothing more is composed: a stage cannot grow without end.
            log_once("The stage composes more than " + std::to_string(kMaxPrims) + " prims; the rest are left out.");
            return kNone;
        }
        if (building.size() >= kMaxSiteNesting) {
            log_once("Composition of " + path + " nests too deeply; it is left out.");
            return kNone;
        }
        if (!building.insert(key).second) {
            log_once("The composition of " + path + " depends on itself; the arcs that close the loop are left out.");
            return kNone;
        }
        PrimIndex built = build(stack, path);
        building.erase(key);
        return indexes[key] = std::move(built);
    }

    const PrimIndex& index(const std::string& path) { return site_index(0, path); }

    // Strongest opinion of a field on the prim (property "" ) or one of its properties.
    const Field* strongest(const PrimIndex& idx, const std::string& property, const char* key,
                           const Layer** author = nullptr, const Node** from = nullptr) const {
        for (const Node& n : idx.nodes) {
            std::string path = property.empty() ? n.site : n.site + "." + property;
            for (const Layer* layer : stacks[n.stack].layers) {
                if (const Field* f = layer->field(path, key)) {
                    if (author) *author = layer;
                    if (from) *from = &n;
                    return f;
                }
            }
        }
        return nullptr;
    }

    bool defined(const PrimIndex& idx, Specifier* specifier) const {
        bool any = false;
        for (const Node& n : idx.nodes) {
            for (const Layer* layer : stacks[n.stack].layers) {
                const Field* f = layer->field(n.site, "specifier");
                if (!f || f->value.numbers.empty()) continue;
                // The readers refuse any other value; no opinion if one gets here.
                const double value = f->value.numbers[0];
                if (value != 0 && value != 1 && value != 2) continue;
                any = true;
                auto s = Specifier(uint8_t(value));
                if (s != Specifier::Over) {
                    *specifier = s;
                    return true;
                }
            }
        }
        (void)any;
        *specifier = Specifier::Over;
        return false;
    }

    // Child names, weakest site first. Before a site adds its own, its
    // stack's relocates edit what the sites below it gave: a source's name
    // becomes its target's under the same parent and leaves otherwise, and a
    // target moved in from elsewhere is appended; a source's name is never a child.
    std::vector<std::string> child_names(const PrimIndex& idx) const {
        std::vector<std::string> out;
        std::set<std::string> prohibited;
        auto has = [&out](const std::string& name) { return std::find(out.begin(), out.end(), name) != out.end(); };
        std::vector<int32_t> order = strength_order(idx);
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const GraphNode& g = idx.graph[size_t(*it)];
            const std::string site = strip_variants(g.site);
            std::set<std::string> added;
            for (const auto& [source, target] : stacks[g.stack].relocates) {
                const bool fromHere = parent_path(source) == site, toHere = parent_path(target) == site;
                if (fromHere) {
                    prohibited.insert(path_name(source));
                    auto at = std::find(out.begin(), out.end(), path_name(source));
                    if (at != out.end()) {
                        if (toHere && !has(path_name(target)))
                            *at = path_name(target);
                        else
                            out.erase(at);
                    }
                } else if (toHere && !has(path_name(target))) {
                    added.insert(path_name(target));
                }
            }
            out.insert(out.end(), added.begin(), added.end());
            if (g.inert || !g.hasSpecs) continue;
            const auto& ls = stacks[g.stack].layers;
            for (auto layer = ls.rbegin(); layer != ls.rend(); ++layer) {
                const Field* f = (*layer)->field(g.site, "primChildren");
                if (!f) continue;
                for (const std::string& name : f->value.strings)
                    if (!has(name)) out.push_back(name);
            }
        }
        out.erase(std::remove_if(out.begin(), out.end(), [&](const std::string& name) { return prohibited.count(name) > 0; }),
                  out.end());
        return out;
    }

    std::vector<std::string> names(const PrimIndex& idx, const std::string& property, const char* key) const {
        std::vector<std::string> out;
        for (auto n = idx.nodes.rbegin(); n != idx.nodes.rend(); ++n) {
            std::string path = property.empty() ? n->site : n->site + "." + property;
            const auto& ls = stacks[n->stack].layers;
            for (auto layer = ls.rbegin(); layer != ls.rend(); ++layer) {
                const Field* f = (*layer)->field(path, key);
                if (!f) continue;
                for (const std::string& s : f->value.strings)
                    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
            }
        }
        return out;
    }

    std::vector<std::string> paths(const PrimIndex& idx, const std::string& property, const char* key) const {
        std::vector<std::string> out;
        for (auto n = idx.nodes.rbegin(); n != idx.nodes.rend(); ++n) {
            const auto& ls = stacks[n->stack].layers;
            for (auto layer = ls.rbegin(); layer != ls.rend(); ++layer) {
                const Field* f = (*layer)->field(n->site + "." + property, key);
                if (!f || !f->isListOp) continue;
                ListOp<std::string> mapped = f->names;
                for (auto* list : {&mapped.explicitItems, &mapped.addedItems, &mapped.prependedItems,
                                   &mapped.appendedItems, &mapped.deletedItems}) {
                    // A target that its arcs do not map into the prim's namespace is dropped.
                    std::vector<std::string> kept;
                    for (const std::string& s : *list) {
                        std::string path = map_to_root(idx, n->graphNode, s);
                        if (!path.empty()) kept.push_back(std::move(path));
                    }
                    *list = std::move(kept);
                }
                mapped.apply(out);
            }
        }
        return out;
    }

    bool passes(const std::string& path) {
        const PrimIndex& idx = index(path);
        if (idx.nodes.empty()) return false;
        Specifier s;
        if (!defined(idx, &s) || s == Specifier::Class) return false;
        const Field* active = strongest(idx, "", "active");
        return !(active && !active->value.numbers.empty() && active->value.numbers[0] == 0);
    }
};

Stage::Stage() : mImpl(std::make_unique<Impl>()) {}
Stage::~Stage() = default;

std::unique_ptr<Stage> Stage::open(const std::string& path, std::string& error) {
    auto stage = std::make_unique<Stage>();
    Impl& impl = *stage->mImpl;
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) absolute = std::string(cwd) + "/" + path;
    }
    std::string normal;
    if (!normalise(absolute, normal)) {
        error = "bad path " + path;
        return nullptr;
    }
    impl.rootDirectory = directory_of(normal);
    const Layer* root = impl.load_layer(normal, error);
    if (!root) return nullptr;
    impl.stack_for(root);
    return stage;
}

std::unique_ptr<Stage> Stage::open_bytes(const std::string& name, const uint8_t* data, size_t size,
                                        std::string& error) {
    auto stage = std::make_unique<Stage>();
    Impl& impl = *stage->mImpl;
    auto layer = std::make_unique<Layer>();
    layer->identifier = name;
    layer->displayName = path_name(name);
    impl.rootDirectory = directory_of(name);
    if (!read_layer_bytes(name, data, size, *layer, error)) return nullptr;
    const Layer* root = layer.get();
    impl.layers[name] = std::move(layer);
    impl.stack_for(root);
    return stage;
}

const Layer* Stage::root_layer() const {
    return mImpl->stacks.empty() || mImpl->stacks[0].layers.empty() ? nullptr : mImpl->stacks[0].layers[0];
}

std::string Stage::root_display_name() const {
    const Layer* root = root_layer();
    return root ? root->displayName : std::string();
}

std::string Stage::up_axis() const {
    // Only the root layer's opinion counts, as for every stage metadata.
    const Layer* root = root_layer();
    const Field* f = root ? root->field("/", "upAxis") : nullptr;
    return f && !f->value.strings.empty() ? f->value.strings[0] : std::string("Y");
}

double Stage::meters_per_unit() const {
    const Layer* root = root_layer();
    const Field* f = root ? root->field("/", "metersPerUnit") : nullptr;
    return f && !f->value.numbers.empty() ? f->value.numbers[0] : 0.01;
}

// A child's name must name one prim: no separators, nothing empty.
static bool valid_prim_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '.' || c == '{' || c == '}' || c == '[' || c == ']' || c == '<' || c == '>' ||
            c == ':' || c == '=' || static_cast<unsigned char>(c) <= ' ')
            return false;
    return true;
}

std::vector<std::string> Stage::children(const std::string& primPath) const {
    std::vector<std::string> out;
    const PrimIndex& idx = mImpl->index(primPath);
    if (std::count(primPath.begin(), primPath.end(), '/') >= kMaxNamespaceDepth) {
        mImpl->log_once("Prims deeper than " + std::to_string(kMaxNamespaceDepth) + " levels are left out.");
        return out;
    }
    for (const std::string& name : mImpl->child_names(idx)) {
        if (!valid_prim_name(name)) {
            mImpl->log_once("Prim " + primPath + " lists a child with the invalid name '" + name + "'; it is left out.");
            continue;
        }
        std::string child = append_child_path(primPath, name);
        if (mImpl->passes(child)) out.push_back(child);
    }
    return out;
}

std::vector<std::string> Stage::traverse() const {
    std::vector<std::string> out;
    std::vector<std::string> stack;
    auto top = children("/");
    for (auto it = top.rbegin(); it != top.rend(); ++it) stack.push_back(*it);
    while (!stack.empty()) {
        std::string path = stack.back();
        stack.pop_back();
        out.push_back(path);
        auto kids = children(path);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    return out;
}

bool Stage::is_prim(const std::string& primPath) const {
    if (primPath.empty() || primPath[0] != '/' || primPath == "/") return false;
    Specifier s;
    const PrimIndex& idx = mImpl->index(primPath);
    if (idx.nodes.empty() || !mImpl->defined(idx, &s)) return false;
    // Its parents must list it: a relocation source is no prim, whatever composes there.
    for (std::string p = primPath; p != "/" && !p.empty(); p = parent_path(p)) {
        const std::string parent = parent_path(p);
        const std::vector<std::string> names = mImpl->child_names(mImpl->index(parent.empty() ? "/" : parent));
        if (std::find(names.begin(), names.end(), path_name(p)) == names.end()) return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> Stage::prim_stack(const std::string& primPath) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (primPath.empty() || primPath[0] != '/' || primPath == "/") return out;
    for (const Node& n : mImpl->index(primPath).nodes)
        for (const Layer* layer : mImpl->stacks[n.stack].layers)
            if (layer->find(n.site)) out.emplace_back(layer->identifier, n.site);
    return out;
}

std::string Stage::type_name(const std::string& primPath) const {
    const Field* f = mImpl->strongest(mImpl->index(primPath), "", "typeName");
    return f && !f->value.strings.empty() ? f->value.strings[0] : std::string();
}

bool Stage::is_active(const std::string& primPath) const {
    const Field* f = mImpl->strongest(mImpl->index(primPath), "", "active");
    return !(f && !f->value.numbers.empty() && f->value.numbers[0] == 0);
}

bool Stage::is_instanceable(const std::string& primPath) const {
    const Field* f = mImpl->strongest(mImpl->index(primPath), "", "instanceable");
    return f && !f->value.numbers.empty() && f->value.numbers[0] != 0;
}

std::vector<std::string> Stage::property_names(const std::string& primPath) const {
    auto names = mImpl->names(mImpl->index(primPath), "", "properties");
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Stage::api_schemas(const std::string& primPath) const {
    std::vector<std::string> out;
    const PrimIndex& idx = mImpl->index(primPath);
    for (auto n = idx.nodes.rbegin(); n != idx.nodes.rend(); ++n) {
        const auto& ls = mImpl->stacks[n->stack].layers;
        for (auto layer = ls.rbegin(); layer != ls.rend(); ++layer) {
            const Field* f = (*layer)->field(n->site, "apiSchemas");
            if (f && f->isListOp) f->names.apply(out);
        }
    }
    return out;
}

Attribute Stage::attribute(const std::string& primPath, const std::string& name) const {
    Attribute out;
    const PrimIndex& idx = mImpl->index(primPath);
    const Field* type = mImpl->strongest(idx, name, "typeName");
    if (!type) return out;
    out.exists = true;
    out.typeName = type->value.strings.empty() ? std::string() : type->value.strings[0];
    const Layer* author = nullptr;
    const Node* from = nullptr;
    if (const Field* f = mImpl->strongest(idx, name, "default", &author, &from)) {
        if (f->value.type != ValueType::Block) out.value = f->value;
        out.layer = author ? author->identifier : std::string();
        const Field* authoredType = author && from ? author->field(from->site + "." + name, "typeName") : nullptr;
        out.valueTypeName = authoredType && !authoredType->value.strings.empty() ? authoredType->value.strings[0]
                                                                                 : out.typeName;
    }
    if (mImpl->strongest(idx, name, "timeSamples")) {
        out.timeSampled = true;
        if (out.value.empty())
            mImpl->log_once("Attribute " + primPath + "." + name + " has time samples only; they are not read.");
    }
    return out;
}

std::string Stage::property_token(const std::string& primPath, const std::string& name, const char* key) const {
    const Field* f = mImpl->strongest(mImpl->index(primPath), name, key);
    return f && !f->value.strings.empty() ? f->value.strings[0] : std::string();
}

double Stage::property_number(const std::string& primPath, const std::string& name, const char* key,
                              double fallback) const {
    const Field* f = mImpl->strongest(mImpl->index(primPath), name, key);
    return f && !f->value.numbers.empty() ? f->value.numbers[0] : fallback;
}

std::vector<std::string> Stage::targets(const std::string& primPath, const std::string& name) const {
    return mImpl->paths(mImpl->index(primPath), name, "targetPaths");
}

std::vector<std::string> Stage::connections(const std::string& primPath, const std::string& name) const {
    return mImpl->paths(mImpl->index(primPath), name, "connectionPaths");
}

void Stage::log_once(const std::string& message) const { mImpl->log_once(message); }

AssetPath Stage::resolve_asset(const std::string& authored, const std::string& layerIdentifier) const {
    return mImpl->resolve(authored, layerIdentifier);
}

bool Stage::read_asset(const AssetPath& asset, std::vector<uint8_t>& bytes) const {
    if (asset.path.empty()) return false;
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::vector<uint8_t> own;
    if (!mImpl->read_bytes(asset.path, own, &data, &size)) return false;
    bytes.assign(data, data + size);
    return true;
}

}  // namespace qel::usd
