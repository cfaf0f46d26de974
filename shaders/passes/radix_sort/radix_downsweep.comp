#version 460
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_ballot : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_shuffle : require
#include "common.glsl"
#include "passes/radix_sort/radix_sort.glsl"
// One group per partition: scatters the partition's keys and payloads to
// their places for this pass's digit. Stable: a key's place among equal
// digits follows its index. Each subgroup takes one contiguous run of the
// partition, 15 rounds of one key per lane; lanes with equal digits find each
// other with eight ballots and rank by lane; the lowest of them adds their
// number to the run's count of that digit and hands the count before to the
// others, so the rounds need no barrier. The runs' counts then rank the runs.
layout(local_size_x = 256) in;

layout(set = 0, binding = 0) readonly buffer type_b_passHist { uint v[]; } b_passHist;
layout(set = 0, binding = 1) readonly buffer type_b_globalHist { uint v[]; } b_globalHist;
layout(set = 0, binding = 2) readonly buffer type_b_sort { uint v[]; } b_sort;
layout(set = 0, binding = 3) readonly buffer type_b_sortPayload { uint v[]; } b_sortPayload;
layout(set = 0, binding = 4) writeonly buffer type_b_alt { uint v[]; } b_alt;
layout(set = 0, binding = 5) writeonly buffer type_b_altPayload { uint v[]; } b_altPayload;

// Subgroups of 8 lanes or more: at most 32 runs, each with 256 counts of 16
// bits packed two to a word (a run holds at most 15 x 128 keys).
const uint kMaxRuns = 32u;
shared uint runCounts[kMaxRuns * 128u];
shared uint offsets[kRadix];
shared uint subgroupTotals[kMaxRuns];

uint packed_count(uint word, uint digit) { return (word >> ((digit & 1u) * 16u)) & 0xFFFFu; }

void main() {
    uint t = gl_LocalInvocationID.x;
    uint part = gl_WorkGroupID.x;

    // Where each digit starts: keys of lower digits, then keys of this digit
    // in earlier partitions.
    uint total = b_globalHist.v[pass_of() * kRadix + t];
    uint inclusive = subgroupInclusiveAdd(total);
    if (gl_SubgroupInvocationID == gl_SubgroupSize - 1u) subgroupTotals[gl_SubgroupID] = inclusive;
    for (uint i = t; i < kMaxRuns * 128u; i += 256u) runCounts[i] = 0u;
    barrier();
    if (t == 0u) {
        uint running = 0u;
        for (uint s = 0u; s < gl_NumSubgroups; ++s) {
            uint sum = subgroupTotals[s];
            subgroupTotals[s] = running;
            running += sum;
        }
    }
    barrier();
    offsets[t] = subgroupTotals[gl_SubgroupID] + inclusive - total + b_passHist.v[pass_hist_index(t, part)];

    uint lanes = gl_SubgroupSize;
    uint run = gl_SubgroupID;
    uint lane = gl_SubgroupInvocationID;
    uint first = part * kPartitionSize + run * kKeysPerThread * lanes;
    uint keys[kKeysPerThread];
    uint ranks[kKeysPerThread];
    for (uint k = 0u; k < kKeysPerThread; ++k) {
        uint i = first + k * lanes + lane;
        bool valid = i < pc.count;
        uint key = valid ? b_sort.v[i] : 0u;
        uint d = digit_of(key);
        uvec4 peers = subgroupBallot(valid);
        for (uint b = 0u; b < 8u; ++b) {
            bool bit = ((d >> b) & 1u) != 0u;
            uvec4 same = subgroupBallot(bit);
            peers &= bit ? same : ~same;
        }
        uint leader = subgroupBallotFindLSB(peers);
        uint old = 0u;
        if (valid && leader == lane)
            old = atomicAdd(runCounts[run * 128u + (d >> 1)], subgroupBallotBitCount(peers) << ((d & 1u) * 16u));
        uint before = packed_count(subgroupShuffle(old, leader), d);
        keys[k] = key;
        ranks[k] = before + subgroupBallotExclusiveBitCount(peers);
    }
    barrier();

    // Counts per run become the keys of each digit in the runs before.
    if (t < 128u) {
        uint sum = 0u;  // two 16-bit sums, neither above 3840
        for (uint r = 0u; r < gl_NumSubgroups; ++r) {
            uint c = runCounts[r * 128u + t];
            runCounts[r * 128u + t] = sum;
            sum += c;
        }
    }
    barrier();

    for (uint k = 0u; k < kKeysPerThread; ++k) {
        uint i = first + k * lanes + lane;
        if (i >= pc.count) continue;
        uint d = digit_of(keys[k]);
        uint dst = offsets[d] + packed_count(runCounts[run * 128u + (d >> 1)], d) + ranks[k];
        b_alt.v[dst] = keys[k];
        b_altPayload.v[dst] = b_sortPayload.v[i];
    }
}
