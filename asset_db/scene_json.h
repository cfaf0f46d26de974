#pragma once
// The scene file: a JSON object with "version", "asset_root_path" and the arrays
// "instance_array", "camera_array", "light_array", "environment_map_array",
// "animation_array" and "light_field_array".
//
// The reader is lenient: every key is optional, elements it cannot use are
// skipped, and a key of the wrong form leaves its field as it was. Only a text
// that is not JSON, a root that is not an object, a "version" other than 1, or
// running out of memory fails a read. Instances, cameras, lights and environment
// maps are appended to what the scene holds; the animation and light-field
// arrays are resized to the file's element count.
//
// The writer always writes every array and each element's keys in one fixed
// order; it leaves out the keys of kinds that are not set.
#include <cstdint>

#include "asset_db/scene_asset.h"
#include "core/allocator.h"
#include "core/string.h"

namespace qel {

// Reads `length` bytes of scene JSON into `scene`, with scratch memory from the
// calling thread's linear allocator. A read that runs out of memory for what the
// file holds (its lists, a name) fails too, logged, with `outOfMemory` set when
// given; the scene may then hold part of the file.
bool import_scene_json(const char* text, uint64_t length, SceneAsset& scene, bool* outOfMemory = nullptr);
bool parse_scene_json(const char* text, uint64_t length, SceneAsset& scene, Allocator* scratch,
                      bool* outOfMemory = nullptr);

// Serialises `scene` into `out` (pretty: four-space indentation). Refuses, with
// a logged error and `out` unchanged, a scene holding a NaN or infinite number
// or one too large for the thread's scratch memory.
bool write_scene_json(const SceneAsset& scene, String& out, bool pretty);

// write_scene_json into the file at `path`, a piece at a time, replacing it
// only when the whole text was written (a failed write leaves the old file as
// it was). On failure json_write_failure() names a refused record ("" when the
// file could not be written; errno then says why).
bool write_scene_json_file(const SceneAsset& scene, const char* path, bool pretty);

}  // namespace qel
