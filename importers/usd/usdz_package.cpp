// Packages (.usdz): zip archives whose entries are stored, not deflated, so a
// layer or texture inside is a byte range of the package. Entries come from
// the central directory; each is checked against its local header and the
// file's size.
#include <cstring>

#include "importers/usd/usd_readers.h"

namespace qel::usd {
namespace {

// Little-endian zip fields, built byte by byte so neither the host's byte order nor the pointer's
// alignment matters.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

}  // namespace

// Fills `entries` with one PackageEntry per central directory record, each giving where that
// entry's bytes sit inside `data`. On failure it returns false with `error` set, and `entries`
// keeps whatever was read before the bad record.
bool read_usdz_entries(const uint8_t* data, size_t size, std::vector<PackageEntry>& entries, std::string& error) {
    entries.clear();
    if (size < 22) {
        error = "package too short";
        return false;
    }
    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    size_t end = size - 22;
    // For a 100,000-byte file, end is 99,978 and lowest is 34,443 (100,000 - 22 - 65,535). A file
    // of 65,557 bytes or fewer is searched down to offset 0.
    size_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    bool found = false;
    // `p-- > lowest` tests before it decrements, so p runs from end down to lowest inclusive.
    // Every p is at most size - 22, so the four bytes read are always in range.
    for (size_t p = end + 1; p-- > lowest;) {
        if (u32(data + p) == 0x06054b50) {
            end = p;
            found = true;
            break;
        }
    }
    if (!found) {
        error = "no zip directory";
        return false;
    }
    uint16_t count = u16(data + end + 10);
    uint32_t dirSize = u32(data + end + 12);
    uint32_t dirOffset = u32(data + end + 16);
    // The directory must end at or before the end record. Testing dirOffset > end first keeps end
    // - dirOffset from wrapping.
    if (dirOffset > end || end - dirOffset < dirSize) {
        error = "zip directory outside the file";
        return false;
    }
    size_t p = dirOffset;
    for (uint16_t i = 0; i < count; ++i) {
        // `end - p` bounds each record by the end record, not the file size. p never passes end
        // because the length check below holds p + 46 + the lengths within it.
        if (end - p < 46 || u32(data + p) != 0x02014b50) {
            error = "broken zip directory";
            return false;
        }
        uint16_t method = u16(data + p + 10);
        uint32_t compressedSize = u32(data + p + 20);
        uint32_t nameLength = u16(data + p + 28);
        uint32_t extraLength = u16(data + p + 30);
        uint32_t commentLength = u16(data + p + 32);
        uint32_t local = u32(data + p + 42);
        // The sum is widened to 64 bits, so three 16-bit lengths cannot wrap the comparison.
        if (end - p - 46 < uint64_t(nameLength) + extraLength + commentLength) {
            error = "broken zip directory";
            return false;
        }
        PackageEntry entry;
        entry.name.assign(reinterpret_cast<const char*>(data + p + 46), nameLength);
        // Method 0 means no compression. Deflated entries are still listed with stored false, and
        // the caller decides what to do with them.
        entry.stored = method == 0;
        p += 46 + nameLength + extraLength + commentLength;
        // 0xffffffff marks a zip64 field whose real value sits in an extra field, and that field
        // is not parsed here.
        if (compressedSize == 0xffffffffu || local == 0xffffffffu) {
            error = "zip64 packages are not read";
            return false;
        }
        // The 30-byte local header is bounds-checked first, so the name and extra lengths read at
        // +26 and +28 are inside the file.
        if (uint64_t(local) + 30 > size || u32(data + local) != 0x04034b50) {
            error = "entry " + entry.name + " has no local header";
            return false;
        }
        // The data follows the local header's own name and extra lengths, which may differ from
        // the directory's. For example, local 100, name 9 and extra 0 give start 139.
        uint64_t start = uint64_t(local) + 30 + u16(data + local + 26) + u16(data + local + 28);
        // `start > size` is tested first so `size - start` cannot wrap.
        if (start > size || size - start < compressedSize) {
            error = "entry " + entry.name + " runs past the package";
            return false;
        }
        entry.offset = start;
        entry.size = compressedSize;
        entries.push_back(std::move(entry));
    }
    return true;
}

// Picks the parser by the 8-byte crate signature. A name ending (any case) in .usda or .usdc must
// agree with the content; any other name goes by content alone.
bool read_layer_bytes(const std::string& name, const uint8_t* data, size_t size, Layer& layer, std::string& error) {
    auto ends_with = [&name](const char* ext) {
        size_t n = std::strlen(ext);
        if (name.size() < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) != ext[i]) return false;
        return true;
    };
    bool crate = size >= 8 && std::memcmp(data, "PXR-USDC", 8) == 0;
    if (ends_with(".usda") && crate) {
        error = "a .usda layer holds crate data";
        return false;
    }
    if (ends_with(".usdc") && !crate) {
        error = "a .usdc layer is not crate data";
        return false;
    }
    if (crate) return read_usdc(data, size, layer, error);
    return read_usda(reinterpret_cast<const char*>(data), size, layer, error);
}

}  // namespace qel::usd
