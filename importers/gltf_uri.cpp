/*
 * Recognises data URIs by their prefix and percent-decodes relative URIs in one pass, accepting
 * hex digits of either case. "a%20b" becomes "a b"; "%2" at the end and "%zz" stay as written;
 * "%00" fails.
 */
#include "importers/gltf_uri.h"

namespace qel {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool is_gltf_data_uri(const std::string& uri) { return uri.compare(0, 5, "data:") == 0; }

bool decode_gltf_uri(const std::string& uri, std::string& out) {
    out.clear();
    out.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); ++i) {
        // The i + 2 bound keeps both digit reads inside the string.
        const int high = uri[i] == '%' && i + 2 < uri.size() ? hex_value(uri[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(uri[i + 2]) : -1;
        if (low < 0) {
            out += uri[i];
            continue;
        }
        const char decoded = static_cast<char>(high * 16 + low);
        if (decoded == '\0') {
            out.clear();
            return false;
        }
        out += decoded;
        i += 2;
    }
    return true;
}

}  // namespace qel
