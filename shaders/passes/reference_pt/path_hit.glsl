// The payload between the reference path tracer's ray generation and its hit
// and miss programs: the closest hit as the top level names it. A miss leaves
// t negative.
#ifndef QEL_PATH_HIT_GLSL
#define QEL_PATH_HIT_GLSL

struct PathHit {
    float t;
    uint entity;     // instance of the top level = entity index
    uint primitive;  // triangle of the entity's bottom level: meshlet primitive / 64, slot primitive % 64
    uint reserved;
    vec2 barycentrics;
};

#endif
