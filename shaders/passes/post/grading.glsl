// Grading: lens distortion (through the camera's distortion table), lateral
// chromatic aberration, vignette, exposure and the camera's tone mapper, from
// the linear HDR image into a display-linear colour in [0, 1]. Needs
// _CameraBuffer, _ColorTexture, the bindless 2D and 3D textures and
// samplers, and grading_texel(p), the input's texel p.
#ifndef QEL_GRADING_GLSL
#define QEL_GRADING_GLSL

#include "passes/post/bilinear_inside.glsl"
#include "passes/post/tone_mapping.glsl"

vec3 sample_input(vec2 pixel, vec2 size) { return bilinear_inside(_ColorTexture, pixel, ivec2(size) - 1); }

vec3 grade(ivec2 p, GpuCamera cam, uvec2 camSize) {
    vec2 size = vec2(camSize);
    float aspect = size.x / size.y;
    vec2 frame = ((vec2(p) + 0.5) / size * 2.0 - 1.0) * vec2(aspect, 1.0);  // +-aspect, +-1
    float diagonal2 = aspect * aspect + 1.0;
    float r2 = dot(frame, frame) / diagonal2;  // 1 at the corners

    vec2 source = frame;
    if (cam.distortionLutSlot != kGpuSlotNone && cam.samplerSlot != kGpuSlotNone) {
        float u = (r2 * 255.0 + 0.5) / 256.0;
        source *= textureLod(sampler2D(_BindlessTextures2D[cam.distortionLutSlot], _BindlessSamplers[cam.samplerSlot]),
                             vec2(u, 0.5), 0.0).r;
    }
    vec2 lateral = unpackHalf2x16(cam.lateralRB);
    vec3 c;
    if (source == frame && lateral == vec2(0.0)) {
        c = grading_texel(p);
    } else {
        vec2 toPixel = 0.5 * size / vec2(aspect, 1.0);
        vec2 centre = 0.5 * size;
        c.r = sample_input(source * (1.0 + lateral.x) * toPixel + centre, size).r;
        c.g = sample_input(source * toPixel + centre, size).g;
        c.b = sample_input(source * (1.0 + lateral.y) * toPixel + centre, size).b;
    }

    float strength = half_hi(cam.sensorHeightVignette);
    if (strength != 0.0) {
        float k1 = half_hi(cam.vignetteTintBK1), k2 = half_lo(cam.vignetteK2BaseIso);
        vec3 tint = vec3(unpackHalf2x16(cam.vignetteTintRG), half_lo(cam.vignetteTintBK1));
        float f = clamp(strength * (k1 * r2 + k2 * r2 * r2), 0.0, 1.0);
        c *= (1.0 - f) * mix(vec3(1.0), tint, f);
    }

    vec2 apertureShutter = unpackHalf2x16(cam.apertureShutter);
    c *= camera_exposure(apertureShutter.x, apertureShutter.y, half_lo(cam.isoNoise), half_lo(cam.exposureSensorRows));
    // A stray NaN or infinity of the input must not poison the curves.
    c = clamp(mix(c, vec3(0.0), isnan(c)), 0.0, 65504.0);

    uint mapper = camera_tone_mapper(cam);
    if (mapper == kToneMapperReinhard) {
        c = tone_reinhard(c);
    } else if (mapper == kToneMapperNeutral) {
        c = tone_neutral(c);
    } else if (mapper == kToneMapperAces) {
        c = tone_aces(c);
    } else if (mapper == kToneMapperLut && cam.lutSlot != kGpuSlotNone && cam.samplerSlot != kGpuSlotNone) {
        vec3 n = vec3(textureSize(_BindlessTextures3D[cam.lutSlot], 0));
        vec3 graded = textureLod(sampler3D(_BindlessTextures3D[cam.lutSlot], _BindlessSamplers[cam.samplerSlot]),
                                 lut_coordinate(c, n), 0.0).rgb;
        c = srgb_to_linear(clamp(graded, 0.0, 1.0));
    }
    return clamp(c, 0.0, 1.0);
}

#endif
