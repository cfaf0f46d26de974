/*
 * Connects textures to the asset database: three steps registered as read_texture, load_texture
 * and mip_generation, plus cache, unload and timestamp callbacks, all passing their work through
 * record->params.data and params.size. read_texture leaves the file bytes there, or for an ARM
 * texture an ArmCombinData naming its source textures; load_texture replaces either with a
 * TextureAsset, and mip_generation adds mips to that asset. The cache pair swaps the TextureAsset
 * for its serialised bytes and back, and unload_texture destroys it. A record's flags choose its
 * path, tested in the order ARM, empty, embedded, then plain file.
 */
#include "processing/texture_loader.h"

#include <cstring>

#include "asset_db/asset_db.h"
#include "asset_db/path_utils.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/singleton.h"
#include "processing/image_decoder.h"
#include "processing/texture_helpers.h"
#include "processing/texture_mips.h"

namespace qel {

namespace {

constexpr const char* kTag = "ASSETDB";
constexpr const char* kEmbedMarker = "_embed_";
// Each reference is 16 hex digits preceded by a colon at offset - 1. After a 5-character prefix,
// the colons sit at 5, 22 and 39.
constexpr uint32_t kArmRefOffsets[3] = {6, 23, 40};
constexpr const char* kArmSourceNames[3] = {"AO", "Roughness", "Metalness"};

// Without an AssetDB singleton this returns null, and the callers then return InvalidData or 0.
Allocator* db_allocator() {
    AssetDB* db = Singleton<AssetDB>::get();
    return db ? db->allocator() : nullptr;
}

// The texel bytes plus the struct, saturated at the uint32 maximum because params.size is 32 bits.
uint32_t data_size_of(const TextureAsset& texture) {
    const uint64_t size = uint64_t(texture.bytes.size()) + sizeof(TextureAsset);
    return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

void clear_data(AssetRecord* record) {
    record->params.data = nullptr;
    record->params.size = 0;
}

// The texture is freed through the allocator it carries.
void destroy_texture(TextureAsset* texture) {
    if (texture) texture->allocator->make_delete(texture);
}

// The three references of an ARM uri, or false when the uri is not of that form.
bool parse_arm_uri(const char* uri, uint64_t refs[3]) {
    // Both the exact length and one of the two prefixes are required before any digit is read.
    if (!uri || std::strlen(uri) != kArmTextureUriLength) return false;
    if (std::strncmp(uri, "arm_m", 5) != 0 && std::strncmp(uri, "arm__", 5) != 0) return false;
    for (int i = 0; i < 3; ++i) {
        if (uri[kArmRefOffsets[i] - 1] != ':') return false;
        refs[i] = parse_hex_u64(uri + kArmRefOffsets[i], 16);
    }
    return true;
}

EAssetResult read_arm_sources(const char* uri, AssetRecord* record, Allocator* allocator) {
    uint64_t refs[3] = {0, 0, 0};
    // A uri whose three references are all zero is refused too.
    if (!parse_arm_uri(uri, refs) || (refs[0] == 0 && refs[1] == 0 && refs[2] == 0)) {
        QEL_LOG_WARNING(kTag, "Invalid ARM texture reference: %s", uri ? uri : "");
        return EAssetResult::InvalidData;
    }
    AssetDB* db = Singleton<AssetDB>::get();
    ArmCombinData sources;
    // The "arm_m" prefix makes a missing metalness map fill with 255 instead of 0.
    sources.metalnessFallbackOne = std::strncmp(uri, "arm_m", 5) == 0;
    TextureAsset** slots[3] = {&sources.ao, &sources.roughness, &sources.metalness};
    for (int i = 0; i < 3; ++i) {
        if (refs[i] == 0) continue;
        // Each referenced source must already be loaded and be RGBA8; otherwise its uri is decoded
        // for the warning.
        const AssetRecord* source = db->find_record(refs[i]);
        const char* problem = nullptr;
        if (!is_asset_loaded(source->status)) {
            problem = "%s source texture not ready: %s";
        } else if (!source->params.data ||
                   static_cast<TextureAsset*>(source->params.data)->format != ETextureFormat::RGBA8) {
            problem = "%s source texture is not in the expected format: %s";
        }
        if (problem) {
            DecodedAssetRef decoded = decode_asset_ref(refs[i], allocator);
            QEL_LOG_WARNING(kTag, problem, kArmSourceNames[i], decoded.uri.c_str());
            return EAssetResult::InvalidData;
        }
        *slots[i] = static_cast<TextureAsset*>(source->params.data);
    }
    // The copy is parked in params.data until load_texture combines it.
    ArmCombinData* data = allocator->make_new<ArmCombinData>(sources);
    if (!data) return EAssetResult::OutOfMemory;
    record->params.data = data;
    record->params.size = sizeof(ArmCombinData);
    record->fileType = EAssetFileType::Unknown;
    return EAssetResult::Success;
}

}  // namespace

// Steps are registered in the order read, load, mips.
void register_texture_loader(AssetDB& db) {
    db.register_asset_step(EAssetType::Texture, "read_texture", read_texture);
    db.register_asset_step(EAssetType::Texture, "load_texture", load_texture);
    db.register_asset_step(EAssetType::Texture, "mip_generation", mip_generation);
    AssetLoaderEntry& entry = db.loader_entry(EAssetType::Texture);
    entry.read_cache = read_texture_cache;
    entry.write_cache = write_texture_cache;
    entry.unload = unload_texture;
    entry.source_timestamp = texture_source_timestamp;
    // Decoding and mips touch only the texture's own record.
    entry.concurrentSteps = true;
}

EAssetResult read_texture(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    Allocator* allocator = db_allocator();
    if (!allocator || !record) return EAssetResult::InvalidData;
    const uint32_t flags = record->flags;
    // Flags are tested in order, so a record carrying several of them takes the first path that
    // matches.
    if (flags & asset_flags::kTextureArm) return read_arm_sources(uri, record, allocator);
    if (flags & asset_flags::kTextureEmpty) return EAssetResult::Success;
    if (flags & asset_flags::kTextureEmbedded) {
        // The bytes came with the acquisition; an unloaded embedded texture has none left.
        if (!record->params.data || record->params.size == 0) {
            QEL_LOG_ERROR(kTag, "Embedded texture has no image bytes: %s", uri ? uri : "");
            return EAssetResult::InvalidData;
        }
        return EAssetResult::Success;
    }

    FileBlock block;
    const EFileResult read = read_file(uri, block, allocator);
    if (read != EFileResult::Success) return file_result_to_asset_result(read);
    // params.size is 32 bits, so a larger file is refused and its block freed first.
    if (block.size > 0xFFFFFFFFull) {
        allocator->deallocate(block.data);
        QEL_LOG_ERROR(kTag, "Texture file is too large: %s", uri);
        return EAssetResult::InvalidData;
    }
    record->params.data = block.data;
    record->params.size = static_cast<uint32_t>(block.size);
    return EAssetResult::Success;
}

EAssetResult load_texture(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t) {
    Allocator* allocator = db_allocator();
    if (!allocator || !record) return EAssetResult::InvalidData;
    const uint32_t flags = record->flags;
    const bool embedded = (flags & asset_flags::kTextureEmbedded) != 0;

    // The asset is made up front; every failing path below destroys it.
    TextureAsset* texture = allocator->make_new<TextureAsset>(allocator);
    if (!texture) {
        QEL_LOG_ERROR(kTag, "Failed to allocate TextureAsset for: %s", uri ? uri : "");
        return EAssetResult::OutOfMemory;
    }

    if (flags & asset_flags::kTextureArm) {
        auto* sources = static_cast<ArmCombinData*>(record->params.data);
        if (!sources) {
            destroy_texture(texture);
            return EAssetResult::InvalidData;
        }
        // The sources are deleted and cleared whatever the result, so the record never keeps a
        // freed ArmCombinData.
        const EAssetResult combined = combine_arm_textures(sources, texture);
        allocator->make_delete(sources);
        clear_data(record);
        if (combined != EAssetResult::Success) {
            destroy_texture(texture);
            return combined;
        }
        record->params.data = texture;
        record->params.size = data_size_of(*texture);
        return EAssetResult::Success;
    }

    if (flags & asset_flags::kTextureEmpty) {
        record->params.data = texture;
        record->params.size = data_size_of(*texture);
        return EAssetResult::Success;
    }

    // sRGB decoding may come from the record's flags or from the kind flags.
    const bool srgb = ((flags | kindFlags) & asset_flags::kTextureSrgb) != 0;
    const EAssetResult decoded =
        decode_image_from_memory(record->fileType, static_cast<const uint8_t*>(record->params.data),
                                 record->params.size, srgb, texture, allocator);
    if (decoded != EAssetResult::Success) {
        QEL_LOG_ERROR(kTag, "Failed to load texture: %s - %s", uri ? uri : "", image_failure_reason());
    }
    // File bytes are ours to free; embedded bytes stay the importer's.
    if (!embedded && record->params.data) allocator->deallocate(record->params.data);
    // Cleared before the failure return so the record does not point at freed bytes.
    clear_data(record);
    if (decoded != EAssetResult::Success) {
        destroy_texture(texture);
        return decoded;
    }
    record->params.data = texture;
    record->params.size = data_size_of(*texture);
    return EAssetResult::Success;
}

// Mips are made only when either flag set requests them, the record does not forbid them, and the
// texture is not empty. A texture that already has 2 or more mips is left alone.
EAssetResult mip_generation(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t) {
    if (!record) return EAssetResult::InvalidData;
    const uint32_t flags = record->flags;
    if (((flags | kindFlags) & asset_flags::kTextureMips) == 0) return EAssetResult::Success;
    if (flags & (asset_flags::kTextureNoMips | asset_flags::kTextureEmpty)) return EAssetResult::Success;
    auto* texture = static_cast<TextureAsset*>(record->params.data);
    if (!texture) {
        QEL_LOG_WARNING(kTag, "Failed to allocate TextureAsset for: %s", uri ? uri : "");
        return EAssetResult::OutOfMemory;
    }
    if (texture->mips >= 2) return EAssetResult::Success;
    // A failure only logs a warning and still returns Success, so the texture keeps its single
    // level.
    if (generate_rgba8_mips(*texture)) {
        record->params.size = data_size_of(*texture);
    } else {
        QEL_LOG_WARNING(kTag, "Mip generation failed for TextureAsset: %s", uri ? uri : "");
    }
    return EAssetResult::Success;
}

// An embedded texture takes the write time of the file named before "_embed_". An ARM texture
// takes the latest write time of its nonzero sources. A null uri or an unparsable ARM uri gives 0.
uint64_t texture_source_timestamp(const char* uri, EAssetType, uint32_t flags) {
    if (!uri) return 0;
    if (flags & asset_flags::kTextureEmbedded) {
        const char* marker = std::strstr(uri, kEmbedMarker);
        if (!marker) return 0;
        Allocator* allocator = db_allocator();
        if (!allocator) return 0;
        String model(allocator, uri, static_cast<uint32_t>(marker - uri));
        return get_file_write_time(model.c_str());
    }
    if ((flags & asset_flags::kTextureArm) == 0) return get_file_write_time(uri);
    uint64_t refs[3] = {0, 0, 0};
    if (!parse_arm_uri(uri, refs)) return 0;
    uint64_t latest = 0;
    for (uint64_t ref : refs) {
        if (ref == 0) continue;
        DecodedAssetRef decoded = decode_asset_ref(ref, db_allocator());
        const uint64_t t = get_file_write_time(decoded.uri.c_str());
        if (t > latest) latest = t;
    }
    return latest;
}

// On entry params.data holds the cached bytes. On success they are freed and replaced by the
// rebuilt asset.
EAssetResult read_texture_cache(const char* uri, AssetRecord* record) {
    Allocator* allocator = db_allocator();
    if (!allocator || !record || !record->params.data) return EAssetResult::InvalidData;
    TextureAsset* texture = allocator->make_new<TextureAsset>(allocator);
    if (!texture) return EAssetResult::OutOfMemory;
    uint32_t offset = 0;
    const BinaryBuffer cached{record->params.size, static_cast<uint8_t*>(record->params.data)};
    // A cache file cut short or padded is refused; the database then frees the
    // cached bytes and decodes the source instead.
    bool outOfMemory = false;
    // offset must equal the size exactly, so trailing bytes count as damage just as missing ones
    // do.
    if (!texture->read_from_buffer(cached, offset, &outOfMemory) || offset != record->params.size) {
        if (outOfMemory) {
            // The database drops the cached bytes and decodes the source as for a damaged cache.
            QEL_LOG_WARNING(kTag, "Out of memory while reading the cached texture of %s (%u bytes), loading it "
                                  "from its source", uri ? uri : "", record->params.size);
            destroy_texture(texture);
            return EAssetResult::OutOfMemory;
        }
        QEL_LOG_WARNING(kTag, "Cached texture is damaged, loading it from its source: %s", uri ? uri : "");
        destroy_texture(texture);
        return EAssetResult::InvalidData;
    }
    allocator->deallocate(record->params.data);
    record->params.data = texture;
    record->params.size = data_size_of(*texture);
    return EAssetResult::Success;
}

// On success params.data holds the serialised record, sized by serialized_size, in place of the
// asset pointer.
EAssetResult write_texture_cache(const char*, AssetRecord* record) {
    Allocator* allocator = db_allocator();
    if (!allocator || !record) return EAssetResult::InvalidData;
    auto* texture = static_cast<const TextureAsset*>(record->params.data);
    // An empty texture is filled by its acquirer after the load: nothing to keep yet.
    if (!texture || (record->flags & asset_flags::kTextureEmpty)) return EAssetResult::InvalidData;
    const uint32_t size = texture->serialized_size();
    void* bytes = allocator->allocate(size, 8);
    if (!bytes) return EAssetResult::OutOfMemory;
    uint32_t offset = 0;
    // If serialisation fails, the buffer is released and the record is left as it was.
    if (!texture->write_to_buffer(BinaryBuffer{size, static_cast<uint8_t*>(bytes)}, offset)) {
        allocator->deallocate(bytes);
        return EAssetResult::InvalidData;
    }
    record->params.data = bytes;
    record->params.size = size;
    return EAssetResult::Success;
}

// A record that is not loaded, or has no data, is left as it is and reported as Success.
EAssetResult unload_texture(const char* uri, AssetRecord* record) {
    if (!record || !is_asset_loaded(record->status) || !record->params.data) return EAssetResult::Success;
    destroy_texture(static_cast<TextureAsset*>(record->params.data));
    clear_data(record);
    if (record->flags & asset_flags::kTextureEmbedded) {
        // The encoded bytes were the importer's and are not kept: the asset cannot be
        // loaded again, so it is left failed rather than ready to decode nothing.
        QEL_LOG_INFO(kTag, "Embedded texture cannot be reloaded once unloaded: %s", uri ? uri : "");
        return EAssetResult::AssetWrongState;
    }
    return EAssetResult::Success;
}

}  // namespace qel
