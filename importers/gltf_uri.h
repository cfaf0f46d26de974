#pragma once
// The file a glTF URI names. glTF URIs are RFC 3986 references: a relative one
// is percent-encoded ("Cesium%20Logo.png" names "Cesium Logo.png"), a "data:"
// URI carries its bytes and is never a file name.
#include <string>

namespace qel {

bool is_gltf_data_uri(const std::string& uri);

// Decodes every "%HH" of a relative URI ('+' stays '+'); a '%' not followed by
// two hex digits stays as written. False, with `out` empty, when the decoded
// name would hold a NUL byte, which no file name can.
bool decode_gltf_uri(const std::string& uri, std::string& out);

}  // namespace qel
