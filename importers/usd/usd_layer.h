#pragma once
// One USD layer as its readers leave it: descs keyed by path, each a set of
// named fields. The text and the binary readers fill the same records, so
// composition never knows which form a layer came from.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel::usd {

enum class ValueType : uint8_t { None, Bool, Int, Double, String, Token, Asset, Path, Block };

// A field or attribute value. Numbers of every width are held as doubles and
// vectors, quaternions and matrices as `components` numbers per element
// (quaternions real part first, matrices row by row).
struct Value {
    ValueType type = ValueType::None;
    bool isArray = false;
    uint32_t components = 1;
    std::vector<double> numbers;
    std::vector<std::string> strings;  // tokens, strings, asset paths, paths

    bool empty() const { return type == ValueType::None; }
    size_t size() const {
        return type == ValueType::Bool || type == ValueType::Int || type == ValueType::Double
                   ? numbers.size() / (components ? components : 1)
                   : strings.size();
    }
};

struct Reference {
    std::string assetPath;  // empty: a reference inside the same layer stack
    std::string primPath;   // empty: the target layer's default prim
    bool operator==(const Reference& other) const {
        return assetPath == other.assetPath && primPath == other.primPath;
    }
};

// An edit of an ordered list, as layers author them. `isExplicit` replaces
// whatever weaker layers said.
template <typename T>
struct ListOp {
    bool isExplicit = false;
    std::vector<T> explicitItems, addedItems, prependedItems, appendedItems, deletedItems, orderedItems;

    bool has_items() const {
        return isExplicit || !addedItems.empty() || !prependedItems.empty() || !appendedItems.empty() ||
               !deletedItems.empty();
    }
    // Applies this edit onto a list composed from weaker opinions.
    void apply(std::vector<T>& list) const;
};

enum class DescType : uint8_t {
    Unknown = 0,
    Attribute = 1,
    Connection = 2,
    Expression = 3,
    Mapper = 4,
    MapperArg = 5,
    Prim = 6,
    PseudoRoot = 7,
    Relationship = 8,
    RelationshipTarget = 9,
    Variant = 10,
    VariantSet = 11,
};

enum class Specifier : uint8_t { Def = 0, Over = 1, Class = 2 };

struct Field {
    Value value;
    ListOp<std::string> names;          // token, string and path list edits
    ListOp<Reference> references;       // references and payloads
    std::map<std::string, std::string> selections;  // variant selections
    bool isListOp = false;
    bool isReferenceListOp = false;
    bool isSelectionMap = false;
};

struct PathDesc {
    DescType type = DescType::Unknown;
    std::map<std::string, Field> fields;

    const Field* find(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    }
};

// PathDesc paths use USD's text form: "/", "/A/B", "/A{set=sel}B", "/A/B.attr",
// "/A.rel[/target]" is not used (targets are fields of their property).
struct Layer {
    std::string identifier;   // file path, or "package.usdz[inner.usda]"
    std::string displayName;  // last component of the path
    std::map<std::string, PathDesc> descs;

    const PathDesc* find(const std::string& path) const {
        auto it = descs.find(path);
        return it == descs.end() ? nullptr : &it->second;
    }
    const Field* field(const std::string& path, const std::string& name) const {
        const PathDesc* desc = find(path);
        return desc ? desc->find(name) : nullptr;
    }
};

template <typename T>
void ListOp<T>::apply(std::vector<T>& list) const {
    if (isExplicit) {
        list = explicitItems;
        return;
    }
    auto erase = [&list](const T& item) {
        for (size_t i = 0; i < list.size();) {
            if (list[i] == item)
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
    };
    for (const T& item : deletedItems) erase(item);
    for (const T& item : addedItems) {
        bool present = false;
        for (const T& existing : list) present = present || existing == item;
        if (!present) list.push_back(item);
    }
    for (auto it = prependedItems.rbegin(); it != prependedItems.rend(); ++it) {
        erase(*it);
        list.insert(list.begin(), *it);
    }
    for (const T& item : appendedItems) {
        erase(item);
        list.push_back(item);
    }
}

}  // namespace qel::usd
