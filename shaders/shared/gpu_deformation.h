// Records of the connectivity and deformation passes of dynamic meshes.
//   "Connectivity": per vertex, where the list of the faces that use it lies
//   in "Connectivity Faces" (face id = instance index * 64 + triangle slot),
//   sorted by face id so that sums over it come out the same every build.
//   "Connectivity Faces": word 0 counts the words handed out, the lists follow.
//   face counter: per vertex, its faces counted, then placed.
//   deformation: per face, its area-weighted normal and its tangent.
//   indirect arguments: two dispatches, vertex blocks at byte 0, meshlets at byte 12.
#ifndef QEL_GPU_DEFORMATION_H
#define QEL_GPU_DEFORMATION_H
#include "shader_types.h"

QEL_SHARED_BEGIN

// Steps of the connectivity build: program 14 runs the per-vertex ones,
// program 15 the per-face ones, in this order.
QEL_CONST_UINT(kConnectivityClear, 0u)
QEL_CONST_UINT(kConnectivityCount, 1u)
QEL_CONST_UINT(kConnectivityPlace, 2u)
QEL_CONST_UINT(kConnectivityFill, 3u)
QEL_CONST_UINT(kConnectivitySort, 4u)

struct GpuConnectivity {
    uint first;  // first word of the vertex's list in "Connectivity Faces"
    uint count;  // faces in it
    uint reserved[6];
};

struct GpuFaceFrame {
    vec3 normal;  // cross product of the edges: length twice the area
    float reserved0;
    vec3 tangent;
    float reserved1;
};

QEL_SHARED_END
#endif
