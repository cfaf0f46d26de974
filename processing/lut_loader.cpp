/*
 * Reads a colour lookup table file through the asset database's allocator and turns it into a
 * texture owned by the asset record. load_table_file picks the reader, loads the whole file and
 * parses it, releasing the raw bytes before it reports. load_lut checks the first table, widens it
 * into 16-byte texels and stores the texture and its byte size in the record. unload_lut gives the
 * texture back to its allocator, and register_lut_loader ties both functions to the LUT asset
 * kind.
 */
#include "processing/lut_loader.h"

#include <cstring>

#include "asset_db/asset_db.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/singleton.h"
#include "processing/cube_lut.h"
#include "processing/smcube_lut.h"
#include "processing/texture_asset.h"

namespace qel {

namespace {

constexpr const char* kTag = "ASSETDB";

// The tables of a ".cube" or ".smcube" file, the extension choosing the
// reader: InvalidData (with the reason logged) when it cannot be read,
// OutOfMemory (logged) when it cannot be held.
EAssetResult load_table_file(const char* path, CubeLutFile& file, Allocator* allocator) {
    const bool text = is_cube_lut_path(path);
    // Any other extension is refused here without a message; load_lut then logs its generic
    // failure line for the path.
    if (!text && !is_smcube_lut_path(path)) return EAssetResult::InvalidData;
    FileBlock block;
    const EFileResult read = read_file(path, block, allocator);
    // Out of memory is logged here and load_lut does not log it again, so each failure gives one
    // message.
    if (read == EFileResult::OutOfMemory) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading LUT file %s", path);
        return EAssetResult::OutOfMemory;
    }
    if (read != EFileResult::Success) return EAssetResult::InvalidData;
    String error(allocator);
    bool outOfMemory = false;
    const bool ok =
        text ? read_cube_lut(static_cast<const char*>(block.data), block.size, file, error, &outOfMemory)
             : read_smcube_lut(static_cast<const uint8_t*>(block.data), block.size, file, error, &outOfMemory);
    // The raw file bytes go back before the result is looked at, so every path after a successful
    // read releases them; block.size stays usable for the message below.
    allocator->deallocate(block.data);
    if (ok) return EAssetResult::Success;
    // The reader's flag tells an allocation failure apart from malformed content, which decides
    // between OutOfMemory and InvalidData.
    if (outOfMemory) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading LUT file %s (%llu bytes): %s", path,
                      static_cast<unsigned long long>(block.size), error.c_str());
        return EAssetResult::OutOfMemory;
    }
    QEL_LOG_ERROR(kTag, "LUT file %s: %s", path, error.c_str());
    return EAssetResult::InvalidData;
}

}  // namespace

void register_lut_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::LUT, "load_lut", load_lut);
    db.loader_entry(EAssetType::LUT).unload = unload_lut;
}

// The two flag arguments are not used by this step.
EAssetResult load_lut(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    AssetDB* db = Singleton<AssetDB>::get();
    // A missing database or record fails without a message.
    if (!db || !record) return EAssetResult::InvalidData;
    Allocator* allocator = db->allocator();
    // A null uri is read as an empty path so that every message below still has a string to print.
    const char* path = uri ? uri : "";

    CubeLutFile file(allocator);
    const EAssetResult loaded = load_table_file(path, file, allocator);
    if (loaded != EAssetResult::Success) {
        if (loaded != EAssetResult::OutOfMemory) QEL_LOG_ERROR(kTag, "Failed to load LUT from file: %s", path);
        return loaded;
    }
    if (file.tables.size() == 0) {
        QEL_LOG_ERROR(kTag, "LUT file contains no entries: %s", path);
        return EAssetResult::InvalidData;
    }
    // Only the first table is used; any later tables in the file are ignored.
    const CubeLutTable& table = file.tables[0];
    if (table.dimension != 3) {
        QEL_LOG_ERROR(kTag, "Only 3D LUTs are supported (got %dD): %s", static_cast<int>(table.dimension), path);
        return EAssetResult::InvalidData;
    }
    if (table.channels != 3) {
        QEL_LOG_ERROR(kTag, "Only 3-channel LUTs are supported (got %d channels): %s", static_cast<int>(table.channels),
                      path);
        return EAssetResult::InvalidData;
    }
    if (table.dataType != ECubeLutDataType::Float32) {
        QEL_LOG_ERROR(kTag, "Only Float32 LUTs are supported: %s", path);
        return EAssetResult::InvalidData;
    }
    // Sides above 256 would overflow 32-bit byte counts (N^3 x 16); the reader caps
    // them, and the count is formed in 64 bits all the same.
    const uint64_t entries = table.entry_count();
    // Each texel is four 32-bit floats, 16 bytes: a side of 33 gives 35937 entries and 574992
    // bytes.
    const uint64_t texelBytes = entries * 16u;
    // The file must hold three floats per entry (107811 for side 33); the 32-bit bound covers both
    // the resize below and the size written into the record.
    if (table.sizeX > kCubeLutMax3DSize || table.sizeY > kCubeLutMax3DSize || table.sizeZ > kCubeLutMax3DSize ||
        texelBytes + sizeof(TextureAsset) > 0xFFFFFFFFull || table.values.size() != entries * 3u) {
        QEL_LOG_ERROR(kTag, "Failed to load LUT from file: %s", path);
        return EAssetResult::InvalidData;
    }

    TextureAsset* texture = allocator->make_new<TextureAsset>(allocator);
    // A texture whose byte buffer could not grow is deleted again, so nothing is left allocated on
    // failure.
    if (!texture || !texture->bytes.resize(static_cast<uint32_t>(texelBytes))) {
        QEL_LOG_ERROR(kTag, "Out of memory while reading LUT file %s: no room for %llu texel bytes", path,
                      static_cast<unsigned long long>(texelBytes));
        if (texture) allocator->make_delete(texture);
        return EAssetResult::OutOfMemory;
    }
    texture->format = ETextureFormat::RGBA32_Float;
    texture->dimension = ETextureDimension::Tex3D;
    texture->width = table.sizeX;
    texture->height = table.sizeY;
    texture->depthOrLayers = table.sizeZ;
    texture->mips = 1;
    const float* in = table.values.data();
    uint8_t* out = texture->bytes.data();
    // Texel i starts at byte 16 * i; memcpy writes into the byte buffer without assuming float
    // alignment.
    for (uint64_t i = 0; i < entries; ++i) {
        const float texel[4] = {in[3 * i], in[3 * i + 1], in[3 * i + 2], 1.0f};
        std::memcpy(out + i * 16u, texel, 16);
    }
    // The record now owns the texture until unload_lut deletes it.
    record->params.data = texture;
    record->params.size = static_cast<uint32_t>(texelBytes + sizeof(TextureAsset));
    return EAssetResult::Success;
}

EAssetResult unload_lut(const char*, AssetRecord* record) {
    // The texture is deleted through the allocator it stores; a null record or empty data is
    // accepted.
    if (record && record->params.data) {
        auto* texture = static_cast<TextureAsset*>(record->params.data);
        texture->allocator->make_delete(texture);
    }
    if (record) {
        // Cleared so that a second unload finds nothing to delete; the result is always Success.
        record->params.data = nullptr;
        record->params.size = 0;
    }
    return EAssetResult::Success;
}

}  // namespace qel
