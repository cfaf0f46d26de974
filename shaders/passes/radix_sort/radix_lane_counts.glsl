// The counting both the upsweep and the downsweep begin with. The includer
// declares b_sort (the keys) before including this.
#ifndef QEL_RADIX_LANE_COUNTS_GLSL
#define QEL_RADIX_LANE_COUNTS_GLSL

shared uint laneCounts[kLanes * kRadix];  // per lane and digit

// Counts the digits of this lane's run of the partition into the lane's row;
// [first, last) is the run.
void count_lane_run(uint lane, uint part, out uint first, out uint last) {
    for (uint i = lane; i < kLanes * kRadix; i += kLanes) laneCounts[i] = 0u;
    barrier();
    first = min(part * kPartitionSize + lane * kRunLength, pc.count);
    last = min(first + kRunLength, pc.count);
    uint row = lane * kRadix;
    for (uint i = first; i < last; ++i) laneCounts[row + digit_of(b_sort.v[i])] += 1u;
    barrier();
}

#endif
