// tinyexr's implementation, with zlib for ZIP-compressed files. Its allocations
// go through exr_planes.h: the headers it includes come first, so that only
// its own calls of malloc, calloc and free are renamed.
#include <fcntl.h>
#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processing/exr_planes.h"

#define malloc(size) qel::exr_malloc(size)
#define calloc(count, size) qel::exr_calloc(count, size)
#define free(pointer) qel::exr_free(pointer)
#define TINYEXR_USE_MINIZ 0
#define TINYEXR_IMPLEMENTATION
#include <tinyexr.h>
