// One per camera ("_CameraBuffer", "_CameraBufferRW"), 384 bytes; the main
// camera follows the scene cameras. Halves and 16-bit values share words, the
// first named in the low 16 bits.
#ifndef QEL_GPU_CAMERA_H
#define QEL_GPU_CAMERA_H
#include "shader_types.h"

QEL_SHARED_BEGIN

QEL_CONST_UINT(kCameraToneMapperMask, 7u)
QEL_CONST_UINT(kCameraAntiAliasingShift, 3u)
QEL_CONST_UINT(kCameraAntiAliasingMask, 0x38u)

struct GpuCamera {
    mat4 viewRotation;  // camera rotation without translation
    mat4 projection;    // reversed depth: 1 at near, 0 at far
    mat4 viewProjection;
    mat4 inverseViewProjection;  // zero when singular
    float invWidth;
    float invHeight;
    uint nearFar;          // halves
    uint widthHeight;      // 16-bit each
    vec3 position;
    uint rotationXY;       // halves of the rotation quaternion
    uint rotationZW;
    uint sppFrameIndex;    // 16-bit each
    uint fovYPixelSpread;  // halves, radians
    uint flags;            // bit 0 denoise
    vec4 depthParams;      // (far/near - 1, 1, 1/near - 1/far, 1/far), for the reversed depth
    uint modes;            // bits 0-2 tone mapper, bits 3-5 anti-aliasing
    uint lutSlot;
    uint samplerSlot;
    uint lateralRB;            // halves
    uint sensorHeightVignette;  // halves: sensor height, vignette strength
    uint vignetteTintRG;       // halves
    uint vignetteTintBK1;      // halves
    uint distortionLutSlot;
    uint vignetteK2BaseIso;    // halves
    uint minMaxIso;            // halves
    uint isoNoise;             // halves
    uint apertureShutter;      // halves
    uint exposureSensorRows;   // half exposure compensation, 16-bit sensor rows
    uint reserved[3];
};

QEL_SHARED_END
#endif
