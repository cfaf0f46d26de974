#pragma once
// URDF robot descriptions (XML, read with rapidxml) as scenes: one instance per
// link that has something to draw, placed where the link stands with every
// joint at its origin. Malformed XML, missing attributes and joint cycles end
// in log lines, never in an exception or an endless loop.
#include <cstdint>

#include "asset_db/asset_types.h"
#include "asset_db/scene_asset.h"
#include "core/math/types.h"
#include "core/string.h"

namespace qel {

// Fills scene.rootFolder and appends the link instances. A visual's material
// gives the link its colour and texture, inline or, when it has neither, by
// naming a material defined directly under <robot>. With `sourceDirectory`
// (the URDF file's folder) a "package://<pkg>/<rest>" name whose plain join
// finds no file is taken against the package's root: the nearest ancestor of
// the URDF named <pkg> or holding a package.xml that names it; the outermost
// such root goes to `packageRoot` when given. InvalidData without a "robot"
// element or when the text is not well-formed XML, OutOfMemory when its nodes,
// names or links could not be had (the scene's instances are then untouched).
// Link placements, rotations and sizes take the axis mapping that the mesh
// importers give the link meshes: converted (x, y, z) -> (y, z, x) with
// `convertAxis`, else (x, y, z) -> (-z, y, x).
EAssetResult import_urdf(const char* text, uint32_t length, const char* rootFolder, SceneAsset& scene,
                         const char* sourceDirectory = nullptr, String* packageRoot = nullptr,
                         bool convertAxis = true);

// Up to three (four) numbers as "%f %f %f"; the fallback when not even the
// first converts (or any is not finite), missing ones 0.
float3 parse_vec3(const char* text, float3 fallback);
float4 parse_vec4(const char* text, float4 fallback);
// A colour: as parse_vec4, but a missing alpha is 1 (opaque).
float4 parse_rgba(const char* text);

}  // namespace qel
