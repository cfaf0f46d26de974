#version 460
// Writes a different depth into every sample of a multisampled target:
// 0.1 + 0.2 * sample + 0.01 * (x mod 3).
void main() {
    gl_FragDepth = 0.1 + 0.2 * float(gl_SampleID) + 0.01 * float(int(gl_FragCoord.x) % 3);
}
