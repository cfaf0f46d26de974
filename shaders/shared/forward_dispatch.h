// Dispatch shapes the Forward pass and its compute programs share: the draw
// list's groups of slots, and the runs over which the shading programs spread
// their rows of 8 x 8 tiles.
#ifndef QEL_FORWARD_DISPATCH_H
#define QEL_FORWARD_DISPATCH_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kForwardDrawListGroup, 256u)
QEL_CONST_UINT(kForwardShadeSpread, 8u)

QEL_SHARED_END
#endif
