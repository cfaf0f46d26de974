#pragma once
// Sampler descriptions from sampler asset names ("linear_clamp_sampler"), and
// the text splitting they use.
#include "core/string.h"
#include "core/vector.h"
#include "gpu/sampler_desc.h"

namespace qel {

// False when the name could not be taken apart for want of memory; `out` then
// holds the defaults.
[[nodiscard]] bool sampler_desc_from_name(const char* name, SamplerDesc* out);

// Appends the tokens of text; an empty token ends the split. False when the
// storage could not grow (`out` may then hold the first tokens only).
[[nodiscard]] bool split_string(const char* text, const char* delimiter, Vector<String>& out);
// The part before the first delimiter and the part after it (empty when absent).
// False when the storage could not grow.
[[nodiscard]] bool split_at_first(const char* text, const char* delimiter, String& head, String& tail);

}  // namespace qel
