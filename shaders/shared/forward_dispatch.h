// Dispatch shapes the Forward pass and its compute programs share: the draw
// list's groups of slots, and the shading programs' groups.
#ifndef QEL_FORWARD_DISPATCH_H
#define QEL_FORWARD_DISPATCH_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kForwardDrawListGroup, 256u)
// The shading programs' groups take 8 x 8 tiles from a queue
// ("_TileQueueRW": the next tile, zeroed before each dispatch); this many
// groups at most, for however many threads the device runs them on.
QEL_CONST_UINT(kForwardShadeGroups, 256u)

QEL_SHARED_END
#endif
