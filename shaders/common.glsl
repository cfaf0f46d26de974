// Shared by every program of the library.
//
// Resources are bound by the names reflection finds, so declare each one with
// exactly the name the engine binds:
//   - a constant block is keyed by its block type name minus its first five
//     characters, so its type is "type_" followed by the bound name:
//         layout(set = 0, binding = 0) uniform type__GlobalCB { ... } _GlobalCB;
//   - a storage block is keyed by its instance name:
//         layout(set = 0, binding = 1) buffer type__CounterBufferRW { uint v[]; } _CounterBufferRW;
//   - textures and samplers are separate objects (texture2D plus sampler).
// Push constants are one 64-byte block.
#ifndef QEL_COMMON_GLSL
#define QEL_COMMON_GLSL
#endif
