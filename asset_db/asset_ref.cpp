/*
 * Turns a uri, kind and variant into the interned text behind an AssetRef, and back.
 * make_asset_ref formats the uri, then optional "|v<variant>" and "|t<kind name>" fields, and
 * interns the result in the StringCache singleton. decode_asset_ref looks the id up in that same
 * cache and splits the text at each '|'. Without the cache, making returns 0 and decoding gives
 * "INVALID_REF".
 */
#include "asset_db/asset_ref.h"

#include <cstdlib>
#include <cstring>

#include "core/memory_globals.h"
#include "core/singleton.h"

namespace qel {

AssetRef make_asset_ref(const char* uri, EAssetType kind, int32_t variant) {
    StringCache* cache = Singleton<StringCache>::get();
    if (!cache) return 0;
    const char* u = uri ? uri : "NO_NAME";
    const bool hasVariant = variant != kNoAssetVariant;
    const bool hasKind = kind != EAssetType::Unknown;
    // Only -1 means no variant; other negatives print as their unsigned value, so -2 becomes
    // 4294967294 and decodes to the same 32 bits.
    const unsigned v = static_cast<unsigned>(variant);
    if (!hasVariant && !hasKind) return cache->intern_formatted_v("%s", u);
    if (!hasVariant) return cache->intern_formatted_v("%s%s%s%s", u, "|", "t", asset_type_name(kind));
    if (!hasKind) return cache->intern_formatted_v("%s%s%s%u", u, "|", "v", v);
    // For "a.png", texture and 3 this interns "a.png|v3|ttexture": the variant field always comes
    // before the kind.
    return cache->intern_formatted_v("%s%s%s%u%s%s%s", u, "|", "v", v, "|", "t", asset_type_name(kind));
}

DecodedAssetRef decode_asset_ref(AssetRef ref, Allocator* allocator) {
    DecodedAssetRef out(allocator ? allocator : memory_globals::system_allocator());
    const char* text = nullptr;
    if (ref != 0) {
        if (StringCache* cache = Singleton<StringCache>::get()) text = cache->lookup(ref);
    }
    if (!text) {
        out.outOfMemory = !out.uri.assign("INVALID_REF");
        return out;
    }
    const char* bar = std::strchr(text, '|');
    if (!bar) {
        out.outOfMemory = !out.uri.assign(text);
        return out;
    }
    const uint32_t uriLength = static_cast<uint32_t>(bar - text);
    if (uriLength > 0) {
        char* end = out.uri.resize(uriLength);
        // resize returns a pointer past the grown text, so the copy starts uriLength bytes before
        // it.
        if (end) std::memcpy(end - uriLength, text, uriLength);
        out.outOfMemory = !end;
    }
    const char* field = bar + 1;
    // Fields with an unknown leading letter are skipped, and a repeated field overwrites the
    // earlier one.
    for (;;) {
        const char* next = std::strchr(field, '|');
        const size_t length = next ? static_cast<size_t>(next - field) : std::strlen(field);
        if (length > 0 && field[0] == 'v') {
            // Only texts made by make_asset_ref are decoded; anything that is not a
            // decimal number reads as 0.
            uint64_t value = 0;
            // Digits stop at the first non-digit, so "v12x" reads as 12.
            for (size_t i = 1; i < length && field[i] >= '0' && field[i] <= '9'; ++i) {
                value = value * 10u + static_cast<uint64_t>(field[i] - '0');
            }
            out.variant = static_cast<uint32_t>(value);
            out.hasVariant = true;
        } else if (length > 0 && field[0] == 't') {
            // A name that matches no kind still sets hasKind, with kind Unknown.
            out.kind = asset_type_from_name(field + 1, length - 1);
            out.hasKind = true;
        }
        if (!next) break;
        field = next + 1;
    }
    return out;
}

}  // namespace qel
