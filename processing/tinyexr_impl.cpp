// tinyexr's implementation, with zlib for ZIP-compressed files.
#define TINYEXR_USE_MINIZ 0
#define TINYEXR_IMPLEMENTATION
#include <zlib.h>
#include <tinyexr.h>
