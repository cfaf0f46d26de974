#pragma once
// Everything the engine's math library offers.
#include "core/math/axis.h"
#include "core/math/half.h"
#include "core/math/matrix.h"
#include "core/math/quaternion.h"
#include "core/math/scalar.h"
#include "core/math/transform.h"
#include "core/math/types.h"
#include "core/math/vector_math.h"
