#version 460
// One triangle that covers the viewport, front-facing, at depth 0 (the far
// plane of the reversed depth): the sky depth-tests against it and the
// image-space passes ignore it.
void main() {
    vec2 p = vec2(gl_VertexIndex & 2, (gl_VertexIndex << 1) & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
