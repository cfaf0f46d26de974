/*
 * Builds an in-memory zip archive in which every entry is stored uncompressed, for the package
 * reader to open. Each entry gets a local header followed by its name and data, and its central
 * directory entry is collected on the side. The directory is appended after the last entry's data
 * and is closed by an end record that gives the entry count, the directory's size and its offset.
 */
#pragma once
// Builds package bytes for the USD tests.
#include <string>
#include <utility>
#include <vector>

namespace qel::usd {

// A zip of stored entries, enough for the package reader (no CRCs are checked).
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, directory;
    // Zip fields are little-endian, so the low byte is written first; u32 writes its low half
    // before its high half.
    auto u16 = [](std::string& s, uint16_t v) { s += char(v & 0xff), s += char(v >> 8); };
    auto u32 = [&](std::string& s, uint32_t v) { u16(s, uint16_t(v & 0xffff)), u16(s, uint16_t(v >> 16)); };
    for (const auto& [name, data] : entries) {
        // This is where the entry's local header begins; the entry's central directory record
        // points back here.
        uint32_t offset = uint32_t(out.size());
        // Local header: version 20, no flags, method 0 (stored), and time and date left at zero.
        u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0);
        // The CRC is left at zero, and because nothing is compressed the compressed and
        // uncompressed sizes are both the data size.
        u32(out, 0), u32(out, uint32_t(data.size())), u32(out, uint32_t(data.size()));
        u16(out, uint16_t(name.size())), u16(out, 0);
        out += name + data;
        u32(directory, 0x02014b50), u16(directory, 20), u16(directory, 20), u16(directory, 0), u16(directory, 0);
        u16(directory, 0), u16(directory, 0), u32(directory, 0), u32(directory, uint32_t(data.size()));
        u32(directory, uint32_t(data.size())), u16(directory, uint16_t(name.size())), u16(directory, 0);
        // The last field is the offset of the entry's local header, taken from the start of the
        // archive.
        u16(directory, 0), u16(directory, 0), u16(directory, 0), u32(directory, 0), u32(directory, offset);
        directory += name;
    }
    // The central directory starts right after the last entry's data; the end record needs this
    // offset.
    uint32_t start = uint32_t(out.size());
    out += directory;
    // End record: disk numbers are zero, and the entry count is written twice, once for this disk
    // and once in total.
    u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, uint16_t(entries.size()));
    u16(out, uint16_t(entries.size())), u32(out, uint32_t(directory.size())), u32(out, start), u16(out, 0);
    return out;
}

}  // namespace qel::usd
