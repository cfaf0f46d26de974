// How far a ray leaves the surface point it starts from, for every mode. The
// point carries the rounding of the coordinates it was computed in (a few
// steps of its own magnitude) and of the path that reached it (a share of
// that path's length, which also covers a facet's distance from its smooth
// neighbours at grazing light): both scale with the scene, so the frame does
// not depend on the scene's unit or on how far it lies from the world's
// origin. An offset of fixed size would swallow a small part's contact
// shadows and leave large scenes' surfaces shadowing themselves.
#ifndef QEL_RAY_OFFSET_GLSL
#define QEL_RAY_OFFSET_GLSL

const float kRayOffsetOfMagnitude = 1e-5;  // about 80 float steps of the point
const float kRayOffsetOfLength = 1e-3;

// The offset for point p reached along a path of length `travelled`.
float ray_offset_distance(vec3 p, float travelled) {
    vec3 a = abs(p);
    return kRayOffsetOfMagnitude * max(a.x, max(a.y, a.z)) + kRayOffsetOfLength * travelled;
}

// A ray's start off p along the geometric normal Ng, on the side it faces.
vec3 ray_offset_origin(vec3 p, vec3 Ng, float travelled) { return p + Ng * ray_offset_distance(p, travelled); }

#endif
