// Blue-noise samples from the rank-1 sequence and the per-pixel scrambling keys
// ("_Rank1Buffer", "_ScramblingKeyBuffer", "_LDBNOffsetBuffer"); the including
// program declares the three buffers with members `values`.
// Dimension d of sample s of pixel p: (key * 2^-32 + rank1[10 s' + d % 10]) mod 1.
#ifndef QEL_LDBN_GLSL
#define QEL_LDBN_GLSL

float ldbn_sample(uvec2 pixel, uint sampleIndex, uint dimension) {
    uint pair = dimension & 0x7Eu;
    uint ox = _LDBNOffsetBuffer.values[pair], oy = _LDBNOffsetBuffer.values[pair + 1u];
    uint key = _ScramblingKeyBuffer.values[2u * (128u * ((pixel.x + ox) & 127u) + ((pixel.y + oy) & 127u)) +
                                           (dimension & 1u)];
    uint group = dimension / 10u;
    uint s = sampleIndex;
    if (group != 0u) {
        uint h = group * 0x9E3779B1u;
        s = s ^ h ^ (h >> 16);
    }
    s &= 0xFFFu;
    float value = fract(float(key) * 2.3283064365386963e-10 + _Rank1Buffer.values[10u * s + dimension % 10u]);
    return min(value, 0.99999994);
}

#endif
