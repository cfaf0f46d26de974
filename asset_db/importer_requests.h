#pragma once
// What model importers ask of the database while a mesh or material loads:
// a texture named by a path relative to the model, a combined AO/roughness/
// metalness texture, and a material defined by the model file. Each loads its
// asset before it returns; 0 means it did not end Ready. A scene file's
// material overrides acquire their textures here too, keyed alike.
#include <cstdint>

#include "asset_db/asset_record.h"
#include "asset_db/asset_ref.h"
#include "core/vector.h"

namespace qel {

// A texture is keyed by its colour space too: one image that a model reads as
// sRGB colour and as linear data becomes two textures.
int32_t texture_colour_variant(bool sRGB);

// Resolves `relPath` against `basePath` (asset_root.h rules: refused when it
// leaves the root) and acquires it as a texture keyed and decoded in the colour
// space asked, loaded at once unless `loadNow` is false (a caller that gathers
// many textures loads them together with AssetDB::load_batch). The reference
// even when the texture failed; 0 when the path is empty or refused.
AssetRef acquire_texture_file(const char* relPath, const char* basePath, bool sRGB, bool loadNow = true);

// An embedded texture registered under exactly `relPath` (load flag 8) is used
// as it is, without a reference. Otherwise acquire_texture_file; a failed
// texture keeps its reference but gives 0.
AssetRef request_texture_from_path(const char* relPath, const char* basePath, bool sRGB);

// Registers image bytes found inside a model file as an embedded texture named
// `name`, once for each colour space, without loading either; appends the
// records made to `registered`. The bytes must outlive the loads: the importer
// drops the records still unloaded before it frees them.
void register_embedded_texture(const char* name, const AssetParams& bytes, Vector<AssetRef>& registered);
// The same for one colour space, for bytes that live only while that one is
// loaded.
void register_embedded_texture(const char* name, const AssetParams& bytes, bool sRGB, Vector<AssetRef>& registered);

// "arm_m" (m set) or "arm__", then ":" and each reference as 16 upper-case hex
// digits; dropped again when the combination does not load.
AssetRef request_arm_texture(AssetRef ao, AssetRef roughness, AssetRef metalness, bool m);

// The material "<prefix>:<file>:<name>" with `params` as its data block.
AssetRef request_material_by_name(const char* prefix, const char* file, const char* name,
                                  const AssetParams& params);

// The engine's default material ("default"), loaded at once.
AssetRef acquire_default_material();

}  // namespace qel
