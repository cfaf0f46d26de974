// Direct lighting of the fast path tracer, once over the view after the
// indirect light (and its denoising): per covered sample, the shadowed
// punctual lights on the visible surface plus its emitted radiance
// (G-buffer 1), averaged over the pixel's covered samples and added to the
// colour target.
#define QEL_FPT_LIGHTS
#define QEL_FPT_GBUFFER0
#define QEL_FPT_GBUFFER1
#define QEL_FPT_COVERAGE
#include "passes/fast_path_tracer/fpt_scene.glsl"
#include "passes/fast_path_tracer/fpt_targets.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Constants { uint samples; } pc;

void main() {
    GpuCamera camera = view_camera();
    uvec2 pixel = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(pixel, camera_size(camera)))) return;
    ivec2 p = ivec2(pixel);
    vec3 eye = camera.position;
    vec3 dir = normalize(camera_ray_direction(camera, vec2(pixel) + 0.5));
    vec3 sum = vec3(0.0);
    int covered = 0;
    int samples = min(target_samples(), int(max(pc.samples, 1u)));
    for (int sampleIndex = 0; sampleIndex < samples; ++sampleIndex) {
        uint word = target_visibility(p, sampleIndex);
        if (word == kVBufferEmpty) continue;
        ++covered;
        Surface s = visible_surface(word, target_gbuffer0(p, sampleIndex), eye, dir);
        sum += punctual_lighting(s, -dir, ray_origin(s.position, s.Ng, eye)) +
               gbuffer1_emission(target_gbuffer1(p, sampleIndex));
    }
    if (covered == 0) return;
    vec3 value = imageLoad(_ColorTextureRW, p).rgb + sum / float(covered);
    imageStore(_ColorTextureRW, p, vec4(finite_radiance(value).rgb, 1.0));
}
