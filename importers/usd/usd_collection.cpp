// Membership follows the nearest entry at or above a prim that decides:
// an exclude, an expanding include, or an explicit include of the prim
// itself. The includes carry the collection's expansion rule, the excludes
// win over them, and an included collection adds its entries with its own.
#include "importers/usd/usd_collection.h"

#include <algorithm>
#include <map>
#include <vector>

#include "importers/usd/usd_geom.h"
#include "importers/usd/usd_readers.h"

namespace qel::usd {
namespace {

constexpr const char* kCollection = ".collection:";
constexpr const char* kExclude = "exclude";
constexpr size_t kMaxNesting = 32;

using Entries = std::map<std::string, std::string>;  // path -> expansion rule or kExclude

void flatten(const Stage& stage, const std::string& collectionPath, Entries& entries,
             std::vector<std::string>& open) {
    const size_t at = collectionPath.find(kCollection);
    if (at == std::string::npos) return;
    if (std::find(open.begin(), open.end(), collectionPath) != open.end() || open.size() >= kMaxNesting) {
        stage.log_once("Collection " + collectionPath + " includes itself; the loop is cut.");
        return;
    }
    const std::string prim = collectionPath.substr(0, at);
    const std::string name = collectionPath.substr(at + std::char_traits<char>::length(kCollection));
    const std::vector<std::string> schemas = stage.api_schemas(prim);
    if (name.empty() || std::find(schemas.begin(), schemas.end(), "CollectionAPI:" + name) == schemas.end()) return;
    open.push_back(collectionPath);
    const std::string base = "collection:" + name + ":";
    if (stage.attribute(prim, base + "membershipExpression").exists)
        stage.log_once("Collection " + collectionPath + " has a membership expression, which is not read.");
    const std::string rule = token_attribute(stage, prim, base + "expansionRule", "expandPrims");
    const Attribute root = stage.attribute(prim, base + "includeRoot");
    if (!root.value.numbers.empty() && root.value.numbers[0] != 0) entries["/"] = rule;
    // A later include of the same path, an included collection's among them, decides its rule.
    for (const std::string& target : stage.targets(prim, base + "includes")) {
        if (is_collection_path(target))
            flatten(stage, target, entries, open);
        else
            entries[target] = rule;
    }
    for (const std::string& target : stage.targets(prim, base + "excludes")) entries[target] = kExclude;
    open.pop_back();
}

}  // namespace

bool is_collection_path(const std::string& path) { return path.find(kCollection) != std::string::npos; }

bool collection_includes(const Stage& stage, const std::string& collectionPath, const std::string& primPath) {
    Entries entries;
    std::vector<std::string> open;
    flatten(stage, collectionPath, entries, open);
    for (std::string p = primPath; !p.empty(); p = parent_path(p)) {
        auto it = entries.find(p);
        if (it == entries.end()) continue;
        if (it->second == kExclude) return false;
        // An explicit entry holds only itself; an expanding one further up may still hold the prim.
        if (it->second != "explicitOnly" || p == primPath) return true;
    }
    return false;
}

}  // namespace qel::usd
