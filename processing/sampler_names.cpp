/*
 * Parses sampler asset names: the name is split on underscores, and each token adjusts a
 * SamplerDesc that starts from linear, wrapping defaults. split_at_first does one split into a
 * head and a tail String, split_string repeats it on the tail, and sampler_desc_from_name applies
 * the tokens in order, so a later token overrides an earlier one of the same kind.
 */
#include "processing/sampler_names.h"

#include <cstring>

#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "processing/scratch.h"

namespace qel {

bool split_at_first(const char* text, const char* delimiter, String& head, String& tail) {
    // A null text acts as empty, and a null or empty delimiter as absent, so the whole text
    // becomes the head and the tail is emptied.
    const char* t = text ? text : "";
    const char* found = (delimiter && *delimiter) ? std::strstr(t, delimiter) : nullptr;
    if (!found) {
        if (!head.assign(t)) return false;
        tail.clear();
        return true;
    }
    const uint32_t length = static_cast<uint32_t>(found - t);
    String before(head.allocator(), t, length);
    // The length check catches a copy that could not allocate; "point_clamp_sampler" split on "_"
    // gives head "point" and tail "clamp_sampler".
    return before.length() == length && head.assign(before) && tail.assign(found + std::strlen(delimiter));
}

bool split_string(const char* text, const char* delimiter, Vector<String>& out) {
    Allocator* a = &out.allocator();
    String head(a), rest(a), next(a);
    if (!split_at_first(text, delimiter, head, rest)) return false;
    // The loop ends on an empty head, so an empty token, from a leading delimiter or two
    // delimiters in a row, stops the split there.
    while (head.c_str()[0] != '\0') {
        if (!out.push_back(head)) return false;
        if (rest.c_str()[0] == '\0') break;
        // The rest is split from a copy: it is rewritten while being read.
        if (!next.assign(rest) || !split_at_first(next.c_str(), delimiter, head, rest)) return false;
    }
    return true;
}

bool sampler_desc_from_name(const char* name, SamplerDesc* out) {
    // A null out means there is nothing to fill, which counts as success.
    if (!out) return true;
    *out = SamplerDesc{};
    out->filter = ESamplerFilter::Linear;
    out->addressU = out->addressV = out->addressW = ESamplerAddressMode::Wrap;
    out->maxAnisotropy = 1;
    out->minLod = 0;
    out->maxLod = 15;
    out->borderColor = float4(0.0f, 0.0f, 0.0f, 1.0f);
    // Null and "default_sampler" keep the defaults above without any parsing.
    if (!name || std::strcmp(name, "default_sampler") == 0) return true;

    LinearAllocator* linear = memory_globals::thread_linear_allocator();
    LinearAllocatorScope scope(linear, false);
    // tokens is declared after the scope, so it is destroyed before the scope closes.
    Vector<String> tokens(thread_scratch_or_heap(linear));
    if (!split_string(name, "_", tokens)) return false;

    auto address = [out](ESamplerAddressMode mode) { out->addressU = out->addressV = out->addressW = mode; };
    for (const String& token : tokens) {
        const char* t = token.c_str();
        if (std::strcmp(t, "linear") == 0) {
            out->filter = ESamplerFilter::Linear;
        } else if (std::strcmp(t, "point") == 0 || std::strcmp(t, "nearest") == 0) {
            out->filter = ESamplerFilter::Point;
        } else if (std::strcmp(t, "aniso4") == 0 || std::strcmp(t, "aniso8") == 0 || std::strcmp(t, "aniso16") == 0) {
            out->filter = ESamplerFilter::Anisotropic;
            // t[5] is the character after "aniso": '4', '8', or the '1' of aniso16, which falls
            // through to 16.
            out->maxAnisotropy = static_cast<uint8_t>(t[5] == '4' ? 4 : (t[5] == '8' ? 8 : 16));
        } else if (std::strcmp(t, "clamp") == 0) {
            address(ESamplerAddressMode::Clamp);
        } else if (std::strcmp(t, "wrap") == 0 || std::strcmp(t, "repeat") == 0) {
            address(ESamplerAddressMode::Wrap);
        } else if (std::strcmp(t, "mirror") == 0) {
            address(ESamplerAddressMode::Mirror);
        } else if (std::strcmp(t, "mirror-once") == 0) {
            address(ESamplerAddressMode::MirrorOnce);
        } else if (std::strcmp(t, "border") == 0) {
            address(ESamplerAddressMode::Border);
        } else if (std::strcmp(t, "sampler") != 0) {
            QEL_LOG_WARNING("Sampler Factory", "Unknown sampler keyword %s.", t);
        }
    }
    return true;
}

}  // namespace qel
