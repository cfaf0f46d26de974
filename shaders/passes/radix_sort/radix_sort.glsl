// Shared by the four programs of the radix sort: 32-bit keys with a 32-bit
// payload, four passes of 8 bits, partitions of 3840 keys.
#ifndef QEL_RADIX_SORT_GLSL
#define QEL_RADIX_SORT_GLSL

const uint kRadix = 256u;
const uint kPartitionSize = 3840u;
// The upsweep and downsweep run one group of 8 lanes per partition, each lane
// over its own contiguous run of 480 keys with private digit counts in shared
// memory: no atomics and no cross-lane work in the loops over keys, which is
// what a device running invocations as CPU SIMD lanes does fastest. Runs in
// lane order are the partition in key order, so the downsweep is stable.
const uint kLanes = 8u;
const uint kRunLength = kPartitionSize / kLanes;

layout(push_constant) uniform Constants {
    uint count;       // keys
    uint partitions;  // (count + 3839) / 3840
    uint shift;       // 0, 8, 16, 24
} pc;

uint digit_of(uint key) { return (key >> pc.shift) & 0xFFu; }
uint pass_of() { return pc.shift >> 3; }

// Partition histograms are stored digit after digit, so that the scan of one
// digit reads one contiguous run.
uint pass_hist_index(uint digit, uint part) { return digit * pc.partitions + part; }

#endif
