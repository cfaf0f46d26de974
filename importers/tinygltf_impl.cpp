// tinygltf's implementation. The build defines (importers/CMakeLists.txt) make it
// neither read image files named by URI nor decode images, with RapidJSON for JSON.
#define TINYGLTF_IMPLEMENTATION
#include "tiny_gltf.h"
