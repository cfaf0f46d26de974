#pragma once
// The three forms a USD layer comes in: text, binary crate and a stored zip
// package holding either. Each reader takes bytes, fills a Layer and returns
// false with a reason on anything it cannot read; none of them trusts a count,
// offset or nesting depth found in the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "importers/usd/usd_layer.h"

namespace qel::usd {

bool read_usda(const char* text, size_t size, Layer& layer, std::string& error);
bool read_usdc(const uint8_t* data, size_t size, Layer& layer, std::string& error);

// One entry of a package. Only stored (uncompressed) entries can be read.
struct PackageEntry {
    std::string name;
    uint64_t offset = 0;  // of the entry's bytes in the package
    uint64_t size = 0;
    bool stored = true;
};

// Lists a zip package's entries from its central directory; the first entry
// is the package's root layer.
bool read_usdz_entries(const uint8_t* data, size_t size, std::vector<PackageEntry>& entries, std::string& error);

// Reads a layer from bytes whose form is told by `name`'s extension (".usda",
// ".usdc", ".usd": text or crate by their first bytes).
bool read_layer_bytes(const std::string& name, const uint8_t* data, size_t size, Layer& layer, std::string& error);

// Path helpers shared by the readers and composition.
std::string append_child_path(const std::string& parent, const std::string& name);
std::string parent_path(const std::string& path);
std::string path_name(const std::string& path);
// Makes a path absolute against `anchor` (a prim path): "../X", "./X", "X".
std::string make_absolute_path(const std::string& path, const std::string& anchor);

}  // namespace qel::usd
