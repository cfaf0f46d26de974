// Composition of a stage from its layers. Each prim's opinions are a list of
// nodes (layer stack + description path) in strength order: the parent's nodes mapped
// to the child's name, each followed by what its own variants, references and
// payloads bring in. Paths authored under a reference are mapped back into
// stage namespace through the node that brought them in.
#include "importers/usd/usd_stage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <unistd.h>
#include <fstream>
#include <set>

#include "core/log.h"
#include "importers/usd/usd_package_names.h"

namespace qel::usd {
namespace {

constexpr const char* kTag = "USD Importer";
constexpr int kMaxArcDepth = 32;
constexpr size_t kMaxPrims = 1000000;
constexpr long kMaxNamespaceDepth = 256;

struct Node {
    uint32_t stack = 0;
    std::string site;     // description path inside the stack
    std::string mapFrom;  // site prefix of the arc that brought the node in
    std::string mapTo;    // stage path it stands for
};

struct PrimIndex {
    std::vector<Node> nodes;
    uint32_t namespaceNodes = 0;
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
    };
    struct Package {
        std::vector<uint8_t> bytes;
        std::vector<PackageEntry> entries;
    };

    std::string rootDirectory;  // assets must stay inside it (or the package)
    std::string rootPackage;    // set when the stage is a package
    std::map<std::string, std::unique_ptr<Layer>> layers;
    std::map<std::string, Package> packages;
    std::deque<LayerStack> stacks;  // grows while composing: references must stay valid
    std::map<std::string, uint32_t> stackOfLayer;
    mutable std::map<std::string, PrimIndex> indexes;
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
        stacks.push_back(std::move(stack));
        uint32_t index = uint32_t(stacks.size() - 1);
        stackOfLayer[root->identifier] = index;
        return index;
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
        std::string joined = authored[0] == '/' ? authored : directory_of(layerId) + "/" + authored;
        bool ok = normalise(joined, normal);
        std::string root = rootDirectory.empty() ? std::string("/") : rootDirectory;
        bool inside = ok && (root == "/" || normal == root || normal.rfind(root + "/", 0) == 0);
        if (!inside) {
            QEL_LOG_WARNING(kTag, "Asset path %s in %s leaves the stage's directory %s; it is refused.",
                            authored.c_str(), layerId.c_str(), root.c_str());
            return out;
        }
        out.path = normal;
        std::ifstream probe(normal, std::ios::binary);
        out.resolved = static_cast<bool>(probe);
        return out;
    }

    // ---- composition ----

    template <typename Fn>
    void each_layer(const Node& node, const std::string& path, Fn fn) const {
        for (const Layer* layer : stacks[node.stack].layers)
            if (const PathDesc* desc = layer->find(path)) fn(*layer, *desc);
    }
    bool has_desc(const Node& node, const std::string& path) const {
        for (const Layer* layer : stacks[node.stack].layers)
            if (layer->find(path)) return true;
        return false;
    }

    std::string map_path(const Node& node, const std::string& path) const {
        if (node.mapFrom == node.mapTo) return path;
        if (path == node.mapFrom) return node.mapTo;
        if (path.size() > node.mapFrom.size() && path.compare(0, node.mapFrom.size(), node.mapFrom) == 0 &&
            (path[node.mapFrom.size()] == '/' || path[node.mapFrom.size()] == '.'))
            return node.mapTo + path.substr(node.mapFrom.size());
        return path;
    }

    std::string selection(const std::vector<Node>& nodes, const Node& self, const std::string& set) const {
        std::string found;
        auto look = [&](const Node& n) {
            if (!found.empty()) return;
            each_layer(n, n.site, [&](const Layer&, const PathDesc& desc) {
                if (!found.empty()) return;
                if (const Field* f = desc.find("variantSelection")) {
                    auto it = f->selections.find(set);
                    if (it != f->selections.end()) found = it->second;
                }
            });
        };
        for (const Node& n : nodes) look(n);
        look(self);
        return found;
    }

    void expand(const Node& node, const std::string& stagePath, const std::vector<Node>& namespaceNodes,
                std::vector<Node>& out, int depth) {
        out.push_back(node);
        if (depth > kMaxArcDepth) {
            log_once("Composition arcs nested too deeply at " + stagePath + ", deeper arcs are left out.");
            return;
        }
        // Variant sets and their selections.
        std::vector<std::string> sets;
        const auto& layersOfStack = stacks[node.stack].layers;
        for (auto it = layersOfStack.rbegin(); it != layersOfStack.rend(); ++it)
            if (const Field* f = (*it)->field(node.site, "variantSetNames")) f->names.apply(sets);
        for (const std::string& set : sets) {
            std::string chosen = selection(namespaceNodes, node, set);
            if (chosen.empty()) continue;
            Node variant = node;
            variant.site = node.site + "{" + set + "=" + chosen + "}";
            if (has_desc(variant, variant.site)) expand(variant, stagePath, namespaceNodes, out, depth + 1);
        }
        for (const char* arc : {"references", "payload"}) {
            // Compose the list edits weakest first, remembering who authored each item.
            std::vector<std::pair<Reference, std::string>> items;
            for (auto it = layersOfStack.rbegin(); it != layersOfStack.rend(); ++it) {
                const Field* f = (*it)->field(node.site, arc);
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
            for (const auto& [ref, author] : items) {
                uint32_t stack = node.stack;
                const Layer* target = nullptr;
                if (!ref.assetPath.empty()) {
                    AssetPath asset = resolve(ref.assetPath, author);
                    std::string error;
                    target = asset.path.empty() ? nullptr : load_layer(asset.path, error);
                    if (!target) {
                        QEL_LOG_WARNING(kTag, "The %s %s of %s cannot be read: %s", arc, ref.assetPath.c_str(),
                                        stagePath.c_str(), error.c_str());
                        continue;
                    }
                    stack = uint32_t(stack_for(target));
                } else {
                    target = stacks[stack].layers.front();
                }
                std::string primPath = ref.primPath;
                if (primPath.empty()) {
                    for (const Layer* l : stacks[stack].layers) {
                        const Field* f = l->field("/", "defaultPrim");
                        if (f && !f->value.strings.empty() && !f->value.strings[0].empty()) {
                            primPath = "/" + f->value.strings[0];
                            break;
                        }
                    }
                }
                Node next{stack, primPath, primPath, stagePath};
                if (brings_in_ancestor(stagePath, next, out)) {
                    QEL_LOG_WARNING(kTag, "The %s of %s to %s%s would make the prim part of itself; it is left out.",
                                    arc, stagePath.c_str(), ref.assetPath.c_str(), primPath.c_str());
                    continue;
                }
                if (primPath.empty() || !has_desc(next, primPath)) {
                    QEL_LOG_WARNING(kTag, "The %s of %s names no prim (%s%s); it is left out.", arc, stagePath.c_str(),
                                    ref.assetPath.c_str(), ref.primPath.c_str());
                    continue;
                }
                expand(next, stagePath, namespaceNodes, out, depth + 1);
            }
        }
        for (const char* arc : {"inherits", "specializes", "clips"}) {
            each_layer(node, node.site, [&](const Layer&, const PathDesc& desc) {
                if (desc.find(arc)) log_once(std::string("Prim ") + stagePath + " uses " + arc + ", which are not composed.");
            });
        }
    }

    // An arc to a site that already gives opinions to this prim or one of its
    // ancestors would repeat namespace without end.
    bool brings_in_ancestor(const std::string& stagePath, const Node& next, const std::vector<Node>& sofar) {
        for (const Node& n : sofar)
            if (n.stack == next.stack && n.site == next.site) return true;
        for (std::string p = parent_path(stagePath); !p.empty() && p != "/"; p = parent_path(p)) {
            auto it = indexes.find(p);
            if (it == indexes.end()) continue;
            for (const Node& n : it->second.nodes)
                if (n.stack == next.stack && n.site == next.site) return true;
        }
        return false;
    }

    const PrimIndex& index(const std::string& path) {
        auto it = indexes.find(path);
        if (it != indexes.end()) return it->second;
        PrimIndex result;
        if (indexes.size() >= kMaxPrims) {
            // Past the budget nothing more is composed: a stage cannot grow without end.
            log_once("The stage composes more than " + std::to_string(kMaxPrims) + " prims; the rest are left out.");
            return indexes[path] = std::move(result);
        }
        if (path == "/") {
            result.nodes.push_back(Node{0, "/", "/", "/"});
            result.namespaceNodes = 1;
        } else {
            std::string parent = parent_path(path);
            std::string name = path_name(path);
            const PrimIndex& up = index(parent.empty() ? "/" : parent);
            std::vector<Node> spaced;
            bool instance = parent != "/" && parent_is_instance(up);
            for (size_t i = 0; i < up.nodes.size(); ++i) {
                // An instance's children come from its arcs alone.
                if (instance && i < up.namespaceNodes) continue;
                const Node& n = up.nodes[i];
                Node child{n.stack, append_child_path(n.site, name), n.mapFrom, n.mapTo};
                if (has_desc(child, child.site)) spaced.push_back(child);
            }
            result.namespaceNodes = uint32_t(spaced.size());
            for (const Node& n : spaced) expand(n, path, spaced, result.nodes, 0);
            // Nodes repeated by diamond arcs keep their strongest place.
            std::vector<Node> unique;
            for (const Node& n : result.nodes) {
                bool seen = false;
                for (const Node& u : unique) seen = seen || (u.stack == n.stack && u.site == n.site);
                if (!seen) unique.push_back(n);
            }
            result.nodes = std::move(unique);
        }
        return indexes[path] = std::move(result);
    }

    bool parent_is_instance(const PrimIndex& up) {
        if (up.nodes.size() <= up.namespaceNodes) return false;
        const Field* f = strongest(up, "", "instanceable");
        return f && !f->value.numbers.empty() && f->value.numbers[0] != 0;
    }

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
                                   &mapped.appendedItems, &mapped.deletedItems})
                    for (std::string& s : *list) s = map_path(*n, s);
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
    for (const std::string& name : mImpl->names(idx, "", "primChildren")) {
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
    return !idx.nodes.empty() && mImpl->defined(idx, &s);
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

Attribute Stage::attribute(const std::string& primPath, const std::string& name) const {
    Attribute out;
    const PrimIndex& idx = mImpl->index(primPath);
    const Field* type = mImpl->strongest(idx, name, "typeName");
    if (!type) return out;
    out.exists = true;
    out.typeName = type->value.strings.empty() ? std::string() : type->value.strings[0];
    const Layer* author = nullptr;
    if (const Field* f = mImpl->strongest(idx, name, "default", &author)) {
        if (f->value.type != ValueType::Block) out.value = f->value;
        out.layer = author ? author->identifier : std::string();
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
