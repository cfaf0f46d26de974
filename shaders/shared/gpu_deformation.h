// Records of the connectivity and deformation passes of dynamic meshes.
//   "Connectivity": per vertex, up to kConnectivityFaces faces that use it
//   (face id = instance index * 64 + triangle slot), unused entries all ones.
//   face counter: per vertex, the faces counted so far (may exceed the list).
//   deformation: per face, its area-weighted normal and its tangent.
//   indirect arguments: two dispatches, vertex blocks at byte 0, meshlets at byte 12.
#ifndef QEL_GPU_DEFORMATION_H
#define QEL_GPU_DEFORMATION_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kConnectivityFaces, 8u)
QEL_CONST_UINT(kNoFace, 0xFFFFFFFFu)

struct GpuConnectivity {
    uint faces[8];
};

struct GpuFaceFrame {
    vec3 normal;  // cross product of the edges: length twice the area
    float reserved0;
    vec3 tangent;
    float reserved1;
};

QEL_SHARED_END
#endif
