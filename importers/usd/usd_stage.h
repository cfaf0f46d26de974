#pragma once
// A composed USD stage: the root layer with its sublayers, inherits,
// selected variants, references, payloads and specializes, read at the
// default time. Prims are named by their stage paths; their opinions come
// from the layers in strength order. Everything composition does not handle
// (time samples, value clips, ...) is logged once and left out.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "importers/usd/usd_layer.h"
#include "importers/usd/usd_readers.h"

namespace qel::usd {

// An asset path made absolute against the layer that authored it. Inside a
// package the path is package-relative: "/dir/scene.usdz[textures/a.png]".
struct AssetPath {
    std::string authored;
    std::string path;      // normalised anchored path; empty when refused
    bool resolved = false; // the file or package entry exists
    bool packageRelative = false;
};

// A resolved attribute: its value (empty when none) and type name.
struct Attribute {
    bool exists = false;
    std::string typeName;
    std::string valueTypeName;  // the type name where the value was authored: what a typed read sees
    Value value;
    std::string layer;  // identifier of the layer whose value was taken (anchors asset paths)
    bool timeSampled = false;  // has time samples, which are not read
    // A value at some time: the default, or samples that are not read.
    bool has_value() const { return !value.empty() || timeSampled; }
};

class Stage {
public:
    Stage();
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Opens a .usda, .usdc, .usd or .usdz file. Null with `error` on failure.
    static std::unique_ptr<Stage> open(const std::string& path, std::string& error);

    // Opens a stage whose root layer is given as bytes; `name` tells its form
    // and anchors its relative paths.
    static std::unique_ptr<Stage> open_bytes(const std::string& name, const uint8_t* data, size_t size,
                                             std::string& error);

    const Layer* root_layer() const;
    std::string root_display_name() const;
    std::string up_axis() const;         // "Y" when not authored
    double meters_per_unit() const;      // 0.01 when not authored

    // Prims in depth-first order that are active, defined, loaded and not
    // abstract, instance proxies included; a prim failing that prunes its subtree.
    std::vector<std::string> traverse() const;
    // Children passing the same test, in composed order.
    std::vector<std::string> children(const std::string& primPath) const;

    bool is_prim(const std::string& primPath) const;  // composed and defined
    // The descriptions that give a prim its opinions, strongest first, as
    // (layer identifier, description path).
    std::vector<std::pair<std::string, std::string>> prim_stack(const std::string& primPath) const;
    std::string type_name(const std::string& primPath) const;
    bool is_active(const std::string& primPath) const;
    bool is_instanceable(const std::string& primPath) const;
    std::vector<std::string> property_names(const std::string& primPath) const;  // sorted
    std::vector<std::string> api_schemas(const std::string& primPath) const;     // applied schemas, composed

    Attribute attribute(const std::string& primPath, const std::string& name) const;
    // A property's metadata token ("interpolation", "bindMaterialAs", ...), empty when none.
    std::string property_token(const std::string& primPath, const std::string& name, const char* key) const;
    double property_number(const std::string& primPath, const std::string& name, const char* key, double fallback) const;
    // Relationship targets or attribute connections, as stage paths.
    std::vector<std::string> targets(const std::string& primPath, const std::string& name) const;
    std::vector<std::string> connections(const std::string& primPath, const std::string& name) const;

    // Anchors an authored asset path to the layer that authors it, normalising
    // it; a path that leaves the package, or the asset root of the load (the
    // stage's folder when none is set), is refused with a log line.
    AssetPath resolve_asset(const std::string& authored, const std::string& layerIdentifier) const;
    // Bytes of a resolved asset; package entries are served from memory.
    bool read_asset(const AssetPath& asset, std::vector<uint8_t>& bytes) const;

    // Logs a line about something the reader leaves out, once per stage.
    void log_once(const std::string& message) const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace qel::usd
