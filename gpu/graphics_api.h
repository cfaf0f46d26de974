/*
 * Writes the operation list once as an X-macro and expands it several ways: here into the pointer
 * members of GraphicsOperations and the backend:: declarations, and in graphics_api.cpp into the
 * forwarder bodies, the slot-name table and the per-slot logging stubs. Each entry carries both
 * its parameter list and its argument list, so the forwarders can pass every argument through
 * without naming it twice. GraphicsAPI holds one table; set_backend fills it, reset_backend
 * empties it, and calls made between the two reach the backend through backend::<name>. Because
 * every expansion walks the same list, an operation is added in one place, with the next slot
 * number, plus a matching change to the count.
 */
#pragma once
// The graphics table: the engine's only road to the GPU. One process-wide
// record holds the backend, the table allocator, a 1 MiB arena for the
// driver's command-scope allocations and one slot per backend operation.
// Everything else calls backend::<operation>, which jumps through the slot.
#include <cstdint>

#include "gpu/gpu_types.h"
#include "gpu/graphics_buffer_types.h"
#include "gpu/resource_use.h"
#include "gpu/sampler_desc.h"
#include "gpu/texture_types.h"

namespace qel {

class Allocator;
class ArenaAllocator;

// X(slot, result, name, (parameters), (arguments)) for every operation, in slot order.
// cmdb_clear_render_targets asks the next draw to clear the bound targets as
// it begins (colour targets to `color`, a depth target to `depth`); targets
// bound over them, or the end of the recording, clear them first.
// get_refused_work_count: the recordings that failed over the command
// buffer's life (a reset keeps the count), each counted once. Refused work
// fails its recording: draws, dispatches and traces whose pipeline had a bind
// refused (no resource, an element of an array without one, a mip or offset
// outside the resource), whose descriptor sets could not be had or whose
// pipeline was never made (binds to a null pipeline do nothing), staged
// constant uploads and texture uploads that could not be made, and work given
// to a buffer outside its recording (never begun, or closed); so do a barrier
// with no room at all and a driver that could not begin or close it.
// submit_command_buffer refuses a failed recording, and one not closed, so
// none of its work runs; a pass whose work added to the count has failed.
// A lasting refusal is logged once, and again after a recording ran the
// pipeline's work with nothing refused. A pipeline lists 8 logged refusals;
// once they are listed, one line says further ones are not, and a new cause
// (operation, binding and kind) is still said in the place of another detail
// (offset, element, mip) of a cause listed twice.
// flush_buffer and invalidate_buffer act on a buffer's current host mapping
// (map_buffer): flush makes host writes visible to the device, invalidate
// makes device writes visible to the host; only memory without HostCoherent
// needs them. Each answers false (logged) when the writes were not made
// visible: no buffer, memory the host cannot map, or the driver's call
// failed; the caller then counts the writes as not arrived (the upload, the
// read-back or the frame that needed them fails).
// set_buffer_data answers false (logged) when the bytes were not written: no
// buffer, a range past its end, no data, or memory that could not be mapped.
// upload_tlas_instances answers false (logged) when the instance records
// could not be written (memory that could not be mapped): the TLAS keeps what
// it last copied, and its caller must not build it as if they were new.
// set_constant_buffer_data answers false (logged) likewise: a constant buffer
// the host may not write, a size past it, no data, or storage that could not
// be mapped. The buffer then keeps its old constants, which the caller must not
// use as the new ones (its work fails). A staged upload whose next storage
// could not be made a copy of the current one is refused (counted as refused
// work) and leaves the ring as it was.
// submit_command_buffer answers false (logged) when the command buffer's work
// did not reach the queue: the submission failed, the recording failed, or an
// earlier failed wait could not be settled. wait_command_queue answers true
// only when the last submission was accepted, its fence signalled and was
// reset; with nothing in flight it answers false at once. A failed wait or
// reset waits for the queue to go idle, so the command buffer and the fence
// can be used again; callers count their work done only on true.
// get_missing_device_extensions names the extensions of a group (RayTracing,
// ExternalMemory, VideoEncode) that the device does not offer, separated by
// ", " (only the first when the list finds no room); empty when it offers them
// all. The text lives until the next call.
#define QEL_GRAPHICS_OPERATIONS(X)                                                                                    \
    X(0, void, enable_debug_layer, (), ())                                                                            \
    X(1, VulkanDevice*, create_device, (EDeviceSelection mode, uint32_t value), (mode, value))                        \
    X(2, void, destroy_device, (VulkanDevice * device), (device))                                                     \
    X(3, EGpuVendor, get_gpu_vendor, (VulkanDevice * device), (device))                                               \
    X(4, const char*, get_device_name, (VulkanDevice * device), (device))                                             \
    X(5, void*, get_native_device, (VulkanDevice * device), (device))                                                 \
    X(6, uint32_t, get_queue_count, (VulkanDevice * device, ECommandBufferType type), (device, type))                 \
    X(7, bool, has_device_features, (VulkanDevice * device, EDeviceFeature mask), (device, mask))                     \
    X(8, uint64_t, get_gpu_memory_usage, (VulkanDevice * device), (device))                                           \
    X(9, uint64_t, get_buffer_memory_usage, (VulkanDevice * device), (device))                                        \
    X(10, uint64_t, get_texture_memory_usage, (VulkanDevice * device), (device))                                      \
    X(11, Window*, create_window, (VulkanDevice * device, uint32_t width, uint32_t height, const char* title),        \
      (device, width, height, title))                                                                                 \
    X(12, void, destroy_window, (Window * window), (window))                                                          \
    X(13, void, poll_window_events, (Window * window), (window))                                                      \
    X(14, void, set_cursor_visible, (Window * window, bool visible), (window, visible))                               \
    X(15, void, set_cursor_position, (Window * window, int2 position), (window, position))                            \
    X(16, int2, get_cursor_position, (Window * window), (window))                                                     \
    X(17, int2, get_window_center, (Window * window), (window))                                                       \
    X(18, int2, get_window_size, (Window * window), (window))                                                         \
    X(19, bool, is_window_minimized, (Window * window), (window))                                                     \
    X(20, CommandQueue*, request_command_queue, (VulkanDevice * device, ECommandBufferType type, uint32_t index),      \
      (device, type, index))                                                                                          \
    X(21, bool, submit_command_buffer, (CommandQueue * queue, CommandBuffer * cmd), (queue, cmd))                     \
    X(22, bool, wait_command_queue, (CommandQueue * queue), (queue))                                                  \
    X(23, SwapChain*, create_swap_chain,                                                                              \
      (VulkanDevice * device, Window * window, CommandQueue * present_queue, ETextureFormat format),                  \
      (device, window, present_queue, format))                                                                        \
    X(24, void, destroy_swap_chain, (SwapChain * swap_chain), (swap_chain))                                           \
    X(25, RenderTexture*, acquire_swap_chain_render_texture, (SwapChain * swap_chain), (swap_chain))                  \
    X(26, CommandBuffer*, create_command_buffer, (VulkanDevice * device, ECommandBufferType type), (device, type))    \
    X(27, void, destroy_command_buffer, (CommandBuffer * cmd), (cmd))                                                 \
    X(28, void, reset_command_buffer, (CommandBuffer * cmd), (cmd))                                                   \
    X(29, void, close_command_buffer, (CommandBuffer * cmd), (cmd))                                                   \
    X(30, void, cmdb_clear_render_texture, (CommandBuffer * cmd, RenderTexture * target, const float4* color),        \
      (cmd, target, color))                                                                                           \
    X(31, void, cmdb_clear_depth, (CommandBuffer * cmd, RenderTexture * target, float depth), (cmd, target, depth))  \
    X(32, void, cmdb_clear_depth_stencil, (CommandBuffer * cmd, RenderTexture * target, float depth, uint8_t stencil), \
      (cmd, target, depth, stencil))                                                                                  \
    X(33, void, cmdb_set_render_targets_1, (CommandBuffer * cmd, RenderTexture * t0), (cmd, t0))                      \
    X(34, void, cmdb_set_render_targets_2, (CommandBuffer * cmd, RenderTexture * t0, RenderTexture * t1),             \
      (cmd, t0, t1))                                                                                                  \
    X(35, void, cmdb_set_render_targets_3,                                                                            \
      (CommandBuffer * cmd, RenderTexture * t0, RenderTexture * t1, RenderTexture * t2), (cmd, t0, t1, t2))           \
    X(36, void, cmdb_set_render_targets_4,                                                                            \
      (CommandBuffer * cmd, RenderTexture * t0, RenderTexture * t1, RenderTexture * t2, RenderTexture * t3),          \
      (cmd, t0, t1, t2, t3))                                                                                          \
    X(37, void, cmdb_set_viewport, (CommandBuffer * cmd, int32_t x, int32_t y, uint32_t width, uint32_t height),      \
      (cmd, x, y, width, height))                                                                                     \
    X(38, void, cmdb_upload_constant_buffer, (CommandBuffer * cmd, ConstantBuffer * cbuffer), (cmd, cbuffer))         \
    X(39, void, cmdb_copy_buffer,                                                                                     \
      (CommandBuffer * cmd, GraphicsBuffer * src, uint64_t src_offset, GraphicsBuffer * dst, uint64_t dst_offset,     \
       uint64_t size),                                                                                                \
      (cmd, src, src_offset, dst, dst_offset, size))                                                                  \
    X(40, void, cmdb_readback_texture_subresource,                                                                    \
      (CommandBuffer * cmd, Texture * texture, uint32_t layer, uint32_t mip, GraphicsBuffer * buffer,                 \
       uint64_t offset),                                                                                              \
      (cmd, texture, layer, mip, buffer, offset))                                                                     \
    X(41, void, cmdb_upload_texture_subresource,                                                                      \
      (CommandBuffer * cmd, GraphicsBuffer * buffer, uint64_t offset, Texture * texture, uint32_t layer,              \
       uint32_t mip),                                                                                                 \
      (cmd, buffer, offset, texture, layer, mip))                                                                     \
    X(42, void, cmdb_upload_texture_mip,                                                                              \
      (CommandBuffer * cmd, GraphicsBuffer * buffer, uint64_t offset, Texture * texture, uint32_t mip),               \
      (cmd, buffer, offset, texture, mip))                                                                            \
    X(43, void, cmdb_upload_texture, (CommandBuffer * cmd, GraphicsBuffer * buffer, uint64_t offset, Texture * texture), \
      (cmd, buffer, offset, texture))                                                                                 \
    X(44, void, cmdb_copy_texture, (CommandBuffer * cmd, Texture * src, Texture * dst), (cmd, src, dst))              \
    X(45, void, cmdb_copy_texture_mip,                                                                                \
      (CommandBuffer * cmd, Texture * src, uint32_t src_mip, Texture * dst, uint32_t dst_mip),                        \
      (cmd, src, src_mip, dst, dst_mip))                                                                              \
    X(46, void, cmdb_copy_texture_to_buffer,                                                                          \
      (CommandBuffer * cmd, Texture * texture, uint32_t mip, GraphicsBuffer * buffer, uint64_t offset),               \
      (cmd, texture, mip, buffer, offset))                                                                            \
    X(47, void, cmdb_copy_texture_region_to_buffer,                                                                   \
      (CommandBuffer * cmd, Texture * texture, uint32_t mip, const int2* offset, const int2* extent,                  \
       GraphicsBuffer * buffer, uint64_t buffer_offset, uint32_t buffer_row_length),                                  \
      (cmd, texture, mip, offset, extent, buffer, buffer_offset, buffer_row_length))                                  \
    X(48, void, cmdb_resolve_render_texture,                                                                          \
      (CommandBuffer * cmd, RenderTexture * src, RenderTexture * dst, EResolveMode mode), (cmd, src, dst, mode))      \
    X(49, void, cmdb_set_compute_shader_constants, (CommandBuffer * cmd, ComputeShader * shader, const void* data),   \
      (cmd, shader, data))                                                                                            \
    X(50, void, cmdb_set_compute_shader_cbuffer,                                                                      \
      (CommandBuffer * cmd, ComputeShader * shader, const char* name, ConstantBuffer* cbuffer),                       \
      (cmd, shader, name, cbuffer))                                                                                   \
    X(51, void, cmdb_set_compute_shader_buffer,                                                                       \
      (CommandBuffer * cmd, ComputeShader * shader, const char* name, GraphicsBuffer* buffer),                        \
      (cmd, shader, name, buffer))                                                                                    \
    X(52, void, cmdb_set_compute_shader_texture,                                                                      \
      (CommandBuffer * cmd, ComputeShader * shader, const char* name, Texture* texture), (cmd, shader, name, texture)) \
    X(53, void, cmdb_set_compute_shader_texture_mip,                                                                  \
      (CommandBuffer * cmd, ComputeShader * shader, const char* name, Texture* texture, uint32_t mip),                \
      (cmd, shader, name, texture, mip))                                                                              \
    X(54, void, cmdb_set_compute_shader_render_texture,                                                               \
      (CommandBuffer * cmd, ComputeShader * shader, const char* name, RenderTexture* texture),                        \
      (cmd, shader, name, texture))                                                                                   \
    X(55, void, cmdb_set_compute_shader_sampler,                                                                      \
      (CommandBuffer * cmd, ComputeShader * shader, const char* name, Sampler* sampler), (cmd, shader, name, sampler)) \
    X(56, void, cmdb_set_compute_shader_bindless_buffers,                                                             \
      (CommandBuffer * cmd, ComputeShader * shader, const char* name, GraphicsBuffer** buffers, uint32_t count),      \
      (cmd, shader, name, buffers, count))                                                                            \
    X(57, void, cmdb_set_compute_shader_bindless_textures,                                                            \
      (CommandBuffer * cmd, ComputeShader * shader, const char* name, Texture** textures, uint32_t count),            \
      (cmd, shader, name, textures, count))                                                                           \
    X(58, void, cmdb_set_compute_shader_bindless_samplers,                                                            \
      (CommandBuffer * cmd, ComputeShader * shader, const char* name, Sampler** samplers, uint32_t count),            \
      (cmd, shader, name, samplers, count))                                                                           \
    X(59, void, cmdb_set_compute_shader_rtas,                                                                         \
      (CommandBuffer * cmd, ComputeShader * shader, const char* name, TLAS* tlas), (cmd, shader, name, tlas))         \
    X(60, void, cmdb_dispatch,                                                                                        \
      (CommandBuffer * cmd, ComputeShader * shader, uint32_t x, uint32_t y, uint32_t z, bool next_descriptor_set),    \
      (cmd, shader, x, y, z, next_descriptor_set))                                                                    \
    X(61, void, cmdb_dispatch_indirect,                                                                               \
      (CommandBuffer * cmd, ComputeShader * shader, GraphicsBuffer * arguments, uint64_t offset,                      \
       bool next_descriptor_set),                                                                                     \
      (cmd, shader, arguments, offset, next_descriptor_set))                                                          \
    X(62, void, cmdb_set_graphics_pipeline_constants,                                                                 \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const void* data), (cmd, pipeline, data))                    \
    X(63, void, cmdb_set_graphics_pipeline_cbuffer,                                                                   \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const char* name, ConstantBuffer* cbuffer),                  \
      (cmd, pipeline, name, cbuffer))                                                                                 \
    X(64, void, cmdb_set_graphics_pipeline_buffer,                                                                    \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const char* name, GraphicsBuffer* buffer, uint64_t offset),  \
      (cmd, pipeline, name, buffer, offset))                                                                          \
    X(65, void, cmdb_set_graphics_pipeline_texture,                                                                   \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const char* name, Texture* texture),                         \
      (cmd, pipeline, name, texture))                                                                                 \
    X(66, void, cmdb_set_graphics_pipeline_texture_mip,                                                               \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const char* name, Texture* texture, uint32_t mip),           \
      (cmd, pipeline, name, texture, mip))                                                                            \
    X(67, void, cmdb_set_graphics_pipeline_render_texture,                                                            \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const char* name, RenderTexture* texture),                   \
      (cmd, pipeline, name, texture))                                                                                 \
    X(68, void, cmdb_set_graphics_pipeline_sampler,                                                                   \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const char* name, Sampler* sampler),                         \
      (cmd, pipeline, name, sampler))                                                                                 \
    X(69, void, cmdb_set_graphics_pipeline_bindless_buffers,                                                          \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const char* name, GraphicsBuffer** buffers, uint32_t count), \
      (cmd, pipeline, name, buffers, count))                                                                          \
    X(70, void, cmdb_set_graphics_pipeline_bindless_textures,                                                         \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const char* name, Texture** textures, uint32_t count),       \
      (cmd, pipeline, name, textures, count))                                                                         \
    X(71, void, cmdb_set_graphics_pipeline_bindless_samplers,                                                         \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const char* name, Sampler** samplers, uint32_t count),       \
      (cmd, pipeline, name, samplers, count))                                                                         \
    X(72, void, cmdb_set_graphics_pipeline_rtas,                                                                      \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, const char* name, TLAS* tlas), (cmd, pipeline, name, tlas))  \
    X(73, void, cmdb_draw,                                                                                            \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, uint32_t primitive_count, uint32_t instance_count,           \
       EPrimitiveTopology topology, uint8_t polygon_mode),                                                            \
      (cmd, pipeline, primitive_count, instance_count, topology, polygon_mode))                                       \
    X(74, void, cmdb_draw_indirect,                                                                                   \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, GraphicsBuffer * arguments, uint64_t offset,                 \
       EPrimitiveTopology topology, uint8_t polygon_mode),                                                            \
      (cmd, pipeline, arguments, offset, topology, polygon_mode))                                                     \
    X(75, void, cmdb_set_rt_pipeline_constants, (CommandBuffer * cmd, RTPipeline * pipeline, const void* data),       \
      (cmd, pipeline, data))                                                                                          \
    X(76, void, cmdb_set_rt_pipeline_cbuffer,                                                                         \
      (CommandBuffer * cmd, RTPipeline * pipeline, const char* name, ConstantBuffer* cbuffer),                        \
      (cmd, pipeline, name, cbuffer))                                                                                 \
    X(77, void, cmdb_set_rt_pipeline_buffer,                                                                          \
      (CommandBuffer * cmd, RTPipeline * pipeline, const char* name, GraphicsBuffer* buffer, uint64_t offset),        \
      (cmd, pipeline, name, buffer, offset))                                                                          \
    X(78, void, cmdb_set_rt_pipeline_texture,                                                                         \
      (CommandBuffer * cmd, RTPipeline * pipeline, const char* name, Texture* texture), (cmd, pipeline, name, texture)) \
    X(79, void, cmdb_set_rt_pipeline_texture_mip,                                                                     \
      (CommandBuffer * cmd, RTPipeline * pipeline, const char* name, Texture* texture, uint32_t mip),                 \
      (cmd, pipeline, name, texture, mip))                                                                            \
    X(80, void, cmdb_set_rt_pipeline_render_texture,                                                                  \
      (CommandBuffer * cmd, RTPipeline * pipeline, const char* name, RenderTexture* texture),                         \
      (cmd, pipeline, name, texture))                                                                                 \
    X(81, void, cmdb_set_rt_pipeline_sampler,                                                                         \
      (CommandBuffer * cmd, RTPipeline * pipeline, const char* name, Sampler* sampler), (cmd, pipeline, name, sampler)) \
    X(82, void, cmdb_set_rt_pipeline_bindless_buffers,                                                                \
      (CommandBuffer * cmd, RTPipeline * pipeline, const char* name, GraphicsBuffer** buffers, uint32_t count),       \
      (cmd, pipeline, name, buffers, count))                                                                          \
    X(83, void, cmdb_set_rt_pipeline_bindless_textures,                                                               \
      (CommandBuffer * cmd, RTPipeline * pipeline, const char* name, Texture** textures, uint32_t count),             \
      (cmd, pipeline, name, textures, count))                                                                         \
    X(84, void, cmdb_set_rt_pipeline_bindless_samplers,                                                               \
      (CommandBuffer * cmd, RTPipeline * pipeline, const char* name, Sampler** samplers, uint32_t count),             \
      (cmd, pipeline, name, samplers, count))                                                                         \
    X(85, void, cmdb_set_rt_pipeline_rtas, (CommandBuffer * cmd, RTPipeline * pipeline, const char* name, TLAS* tlas), \
      (cmd, pipeline, name, tlas))                                                                                    \
    X(86, void, cmdb_trace_rays,                                                                                      \
      (CommandBuffer * cmd, RTPipeline * pipeline, uint32_t width, uint32_t height, uint32_t depth),                  \
      (cmd, pipeline, width, height, depth))                                                                          \
    X(87, void, cmdb_build_blas, (CommandBuffer * cmd, BLAS * blas), (cmd, blas))                                     \
    X(88, void, cmdb_build_blas_array, (CommandBuffer * cmd, BLAS * *list, uint32_t count), (cmd, list, count))      \
    X(89, void, cmdb_build_tlas, (CommandBuffer * cmd, TLAS * tlas), (cmd, tlas))                                     \
    X(90, void, cmdb_build_tlas_array, (CommandBuffer * cmd, TLAS * *list, uint32_t count), (cmd, list, count))      \
    X(91, void, cmdb_buffer_barrier, (CommandBuffer * cmd, GraphicsBuffer * buffer), (cmd, buffer))                   \
    X(92, void, cmdb_texture_barrier, (CommandBuffer * cmd, Texture * texture), (cmd, texture))                       \
    X(93, void, cmdb_present, (CommandBuffer * cmd, RenderTexture * image, SwapChain * swap_chain),                   \
      (cmd, image, swap_chain))                                                                                       \
    X(94, void, cmdb_render_texture_barrier, (CommandBuffer * cmd, RenderTexture * texture), (cmd, texture))          \
    X(95, void, cmdb_begin_time_query, (CommandBuffer * cmd, TimeQuery * query), (cmd, query))                        \
    X(96, void, cmdb_end_time_query, (CommandBuffer * cmd, TimeQuery * query), (cmd, query))                          \
    X(97, void, cmdb_begin_marker, (CommandBuffer * cmd, const char* name, const float4* color), (cmd, name, color))   \
    X(98, void, cmdb_end_marker, (CommandBuffer * cmd), (cmd))                                                        \
    X(99, void, cmdb_encode_video_frame,                                                                              \
      (CommandBuffer * cmd, VideoEncoder * encoder, Texture * input, GraphicsBuffer * bitstream),                     \
      (cmd, encoder, input, bitstream))                                                                               \
    X(100, ComputeShader*, create_compute_shader, (VulkanDevice * device, const ShaderCode* code), (device, code))    \
    X(101, void, destroy_compute_shader, (ComputeShader * shader), (shader))                                          \
    X(102, GraphicsPipeline*, create_graphics_pipeline,                                                               \
      (VulkanDevice * device, const GraphicsPipelineDesc* desc, const ShaderCode* vertex,                             \
       const ShaderCode* fragment),                                                                                   \
      (device, desc, vertex, fragment))                                                                               \
    X(103, void, destroy_graphics_pipeline, (GraphicsPipeline * pipeline), (pipeline))                                \
    X(104, RTPipeline*, create_rt_pipeline,                                                                           \
      (VulkanDevice * device, const ShaderCode* raygen, const ShaderCode* miss, const ShaderCode* hit),               \
      (device, raygen, miss, hit))                                                                                    \
    X(105, void, destroy_rt_pipeline, (RTPipeline * pipeline), (pipeline))                                            \
    X(106, GraphicsBuffer*, create_graphics_buffer,                                                                   \
      (VulkanDevice * device, uint64_t size, uint32_t stride, EGraphicsBufferType type, EGraphicsBufferFlags flags,   \
       const char* name),                                                                                             \
      (device, size, stride, type, flags, name))                                                                      \
    X(107, void, destroy_graphics_buffer, (GraphicsBuffer * buffer), (buffer))                                        \
    X(108, bool, set_buffer_data, (GraphicsBuffer * buffer, const void* data, uint64_t size, uint64_t offset),        \
      (buffer, data, size, offset))                                                                                   \
    X(109, void*, map_buffer, (GraphicsBuffer * buffer), (buffer))                                                    \
    X(110, void, unmap_buffer, (GraphicsBuffer * buffer), (buffer))                                                   \
    X(111, int, export_buffer_memory_handle, (GraphicsBuffer * buffer), (buffer))                                     \
    X(112, uint64_t, get_buffer_allocation_size, (GraphicsBuffer * buffer), (buffer))                                 \
    X(113, ConstantBuffer*, create_constant_buffer, (VulkanDevice * device, uint32_t size, EConstantBufferType type), \
      (device, size, type))                                                                                           \
    X(114, void, destroy_constant_buffer, (ConstantBuffer * cbuffer), (cbuffer))                                      \
    X(115, bool, set_constant_buffer_data, (ConstantBuffer * cbuffer, const void* data, uint32_t size),               \
      (cbuffer, data, size))                                                                                          \
    X(116, Sampler*, create_sampler, (VulkanDevice * device, const SamplerDesc* desc), (device, desc))                \
    X(117, void, destroy_sampler, (Sampler * sampler), (sampler))                                                     \
    X(118, Texture*, create_texture,                                                                                  \
      (VulkanDevice * device, ETextureDimension dimension, uint32_t width, uint32_t height, uint32_t depth_or_layers, \
       uint32_t mips, ETextureFlags flags, ETextureFormat format, const float4* clear_value, const char* name),        \
      (device, dimension, width, height, depth_or_layers, mips, flags, format, clear_value, name))                    \
    X(119, void, destroy_texture, (Texture * texture), (texture))                                                     \
    X(120, void, get_texture_size, (Texture * texture, uint32_t * width, uint32_t * height, uint32_t * depth_or_layers), \
      (texture, width, height, depth_or_layers))                                                                      \
    X(121, RenderTexture*, create_render_texture,                                                                     \
      (VulkanDevice * device, ETextureDimension dimension, uint32_t width, uint32_t height, uint32_t layers,          \
       uint32_t mips, ESampleCount samples, ETextureFlags flags, ETextureFormat format, const float4* clear_value,     \
       const char* name),                                                                                             \
      (device, dimension, width, height, layers, mips, samples, flags, format, clear_value, name))                    \
    X(122, void, destroy_render_texture, (RenderTexture * texture), (texture))                                        \
    X(123, void, get_render_texture_size,                                                                             \
      (RenderTexture * texture, uint32_t * width, uint32_t * height, uint32_t * depth_or_layers),                     \
      (texture, width, height, depth_or_layers))                                                                      \
    X(124, BLAS*, create_blas,                                                                                        \
      (VulkanDevice * device, GraphicsBuffer * vertices, uint32_t max_vertex, uint32_t first_vertex,                  \
       GraphicsBuffer * indices, uint32_t primitive_count, uint32_t primitive_offset, uint32_t vertex_stride),        \
      (device, vertices, max_vertex, first_vertex, indices, primitive_count, primitive_offset, vertex_stride))        \
    X(125, void, destroy_blas, (BLAS * blas), (blas))                                                                 \
    X(126, TLAS*, create_tlas, (VulkanDevice * device, uint32_t max_instances), (device, max_instances))              \
    X(127, void, destroy_tlas, (TLAS * tlas), (tlas))                                                                 \
    X(128, void, set_tlas_instance_blas, (TLAS * tlas, uint32_t index, BLAS * blas, bool opaque),                     \
      (tlas, index, blas, opaque))                                                                                    \
    X(129, void, set_tlas_instance_transform, (TLAS * tlas, uint32_t index, const float4x4* transform),               \
      (tlas, index, transform))                                                                                       \
    X(130, bool, upload_tlas_instances, (TLAS * tlas), (tlas))                                                        \
    X(131, GraphicsBuffer*, get_tlas_instance_buffer, (TLAS * tlas), (tlas))                                          \
    X(132, TimeQuery*, create_time_query, (VulkanDevice * device), (device))                                          \
    X(133, void, destroy_time_query, (TimeQuery * query), (query))                                                    \
    X(134, void, read_time_query, (TimeQuery * query, uint64_t * start, uint64_t * end, uint64_t * elapsed_us),       \
      (query, start, end, elapsed_us))                                                                                \
    X(135, ImGuiInstance*, create_imgui_instance, (VulkanDevice * device, Window * window, ETextureFormat format),    \
      (device, window, format))                                                                                       \
    X(136, void, destroy_imgui_instance, (ImGuiInstance * imgui), (imgui))                                            \
    X(137, void, imgui_new_frame, (ImGuiInstance * imgui), (imgui))                                                   \
    X(138, void, imgui_render, (ImGuiInstance * imgui), (imgui))                                                      \
    X(139, void, cmdb_render_imgui, (CommandBuffer * cmd, ImGuiInstance * imgui, RenderTexture * target),            \
      (cmd, imgui, target))                                                                                           \
    X(140, void, imgui_reset_window, (ImGuiInstance * imgui), (imgui))                                                \
    X(141, void, imgui_set_window, (ImGuiInstance * imgui, Window * window), (imgui, window))                         \
    X(142, VideoEncoder*, create_video_encoder,                                                                       \
      (VulkanDevice * device, uint32_t width, uint32_t height, uint32_t bit_rate, uint32_t frame_rate,                \
       uint32_t gop_size),                                                                                            \
      (device, width, height, bit_rate, frame_rate, gop_size))                                                        \
    X(143, void, destroy_video_encoder, (VideoEncoder * encoder), (encoder))                                          \
    X(144, uint32_t, get_video_encode_stats, (VideoEncoder * encoder), (encoder))                                     \
    X(145, const uint8_t*, get_video_parameter_sets, (VideoEncoder * encoder, uint32_t * size), (encoder, size))      \
    X(146, void, set_video_encoder_bitrate, (VideoEncoder * encoder, uint32_t bit_rate), (encoder, bit_rate))         \
    X(147, void, set_video_encoder_frame_rate, (VideoEncoder * encoder, uint32_t frame_rate), (encoder, frame_rate))  \
    X(148, void, force_video_encoder_idr, (VideoEncoder * encoder), (encoder))                                        \
    X(149, bool, video_encoder_next_frame_is_idr, (VideoEncoder * encoder), (encoder))                             \
    X(150, void, cmdb_declare_resource_uses, (CommandBuffer * cmd, const ResourceUse* uses, uint32_t count),          \
      (cmd, uses, count))                                                                                             \
    X(151, void, cmdb_draw_indexed_indirect_count,                                                                    \
      (CommandBuffer * cmd, GraphicsPipeline * pipeline, GraphicsBuffer * indices, GraphicsBuffer * arguments,         \
       uint64_t offset, GraphicsBuffer * count, uint64_t count_offset, uint32_t max_draws,                            \
       EPrimitiveTopology topology, uint8_t polygon_mode),                                                            \
      (cmd, pipeline, indices, arguments, offset, count, count_offset, max_draws, topology, polygon_mode))            \
    X(152, DeviceLimits, get_device_limits, (VulkanDevice * device), (device))                                       \
    X(153, void, cmdb_clear_render_targets, (CommandBuffer * cmd, const float4* color, float depth),                 \
      (cmd, color, depth))                                                                                            \
    X(154, EGpuDeviceType, get_gpu_device_type, (VulkanDevice * device), (device))                                    \
    X(155, EMemoryProperty, get_buffer_memory_properties, (GraphicsBuffer * buffer), (buffer))                        \
    X(156, bool, flush_buffer, (GraphicsBuffer * buffer), (buffer))                                                   \
    X(157, bool, invalidate_buffer, (GraphicsBuffer * buffer), (buffer))                                              \
    X(158, const char*, get_missing_device_extensions, (VulkanDevice * device, EDeviceFeature group),                \
      (device, group))                                                                                                 \
    X(159, uint32_t, get_refused_work_count, (CommandBuffer * cmd), (cmd))

// Must equal the number of X entries. The static_assert below checks it against the struct size,
// and get_slot and unavailable_operation size their arrays by it and refuse any slot at or above
// it. Slot numbers are also used as array indices and as the Slot template argument. So an entry
// whose number differs from its position would name the wrong operation in the log line and land
// in the wrong element of unavailable_operation's array. Example: the last entry,
// get_refused_work_count, is slot 159, so the count is 160.
inline constexpr uint32_t kGraphicsOperationCount = 160;

// One function pointer per operation, in slot order.
struct GraphicsOperations {
// Each entry becomes a member R(*name)params set to null, so members appear in slot order and a
// default-constructed table has every slot empty.
#define QEL_GRAPHICS_SLOT(slot, R, name, params, args) R(*name) params = nullptr;
    QEL_GRAPHICS_OPERATIONS(QEL_GRAPHICS_SLOT)
#undef QEL_GRAPHICS_SLOT
};
// Fails the build when an operation is added without changing the count, or when the struct stops
// being a plain run of pointers. get_slot's memcpy reads the table as an array of
// kGraphicsOperationCount pointers and relies on this.
static_assert(sizeof(GraphicsOperations) == kGraphicsOperationCount * sizeof(void*));

// A plain aggregate with public fields; the static functions act on the single file-private
// instance in graphics_api.cpp, and get() exposes it only as a const reference.
struct GraphicsAPI {
    // None means no table is set: set_backend asserts unless it is None, and reset_backend asserts
    // when it is.
    EGraphicsBackend backend = EGraphicsBackend::None;
    // Taken from memory_globals::system_allocator in set_backend; it also makes and deletes the
    // arena.
    Allocator* allocator = nullptr;  // makes and frees every device-layer record
    // Made by set_backend only when the allocator is non-null, and freed by reset_backend or by
    // the next set_backend.
    ArenaAllocator* arena = nullptr;  // the driver's command-scope allocations only
    // All null until set_backend succeeds; after a successful set_backend no slot is null, because
    // empty ones hold the logging stubs.
    GraphicsOperations operations;

    // Fills the table; false (and the slots stay empty) for any backend but Vulkan.
    static bool set_backend(EGraphicsBackend backend);
    // Empties the table. Every device-layer object must be gone by then.
    static void reset_backend();
    // Reads the field without taking the mutex; null before set_backend and after reset_backend.
    static Allocator* get_allocator();
    // Null under the same conditions as the allocator, and also when set_backend found no
    // allocator.
    static ArenaAllocator* get_arena_allocator();
    // The process-wide record, for inspection.
    static const GraphicsAPI& get();
    // The operation in a slot, or null when the slot is empty.
    static void* get_slot(uint32_t slot);
    // What a set backend leaves in a slot it has no operation for: it logs
    // "Graphics API" "The operation <name> is not available." and returns
    // null, zero or false, so that a call never jumps through a null pointer.
    static void* unavailable_operation(uint32_t slot);
};

namespace backend {
// Forwarding functions: each jumps through its slot, adding nothing.
#define QEL_GRAPHICS_FORWARD_DECL(slot, R, name, params, args) R name params;
// Declares one free function per entry with the entry's own result and parameters; the bodies in
// graphics_api.cpp are generated from the same list.
QEL_GRAPHICS_OPERATIONS(QEL_GRAPHICS_FORWARD_DECL)
#undef QEL_GRAPHICS_FORWARD_DECL
}  // namespace backend

}  // namespace qel
