/*
 * Runs one parsed stage through a fixed sequence of reads and discards every result. The mesh
 * import runs first in its own block. Then, for each traversed prim, the code reads transforms,
 * visibility, purpose, primvars and subsets, and follows its material binding down to any diffuse
 * texture file. Each step takes its input from the one before, so a prim with no bound material or
 * no surface source stops early.
 */
#pragma once
// What an importer asks of a stage, asked of whatever stage the fuzzer's
// bytes make: the mesh import, then traversal, transforms, primvars, subsets,
// bindings and shading.
#include "core/memory_globals.h"
#include "importers/usd/usd_geom.h"
#include "importers/usd/usd_mesh_import.h"
#include "importers/usd/usd_shade.h"
#include "importers/usd/usd_stage.h"

namespace qel::fuzz {

// Returns the fixed reference 1 whatever it is asked, so every material request the mesh import
// makes succeeds without building a material.
inline AssetRef fuzz_material(void*, const usd::Stage&, const char*, const char*, bool) { return 1; }

inline void query_usd_stage(const usd::Stage& stage) {
    {
        // The mesh and its requests live in an inner block, so they are destroyed before the
        // traversal queries begin.
        MeshAsset mesh(memory_globals::system_allocator());
        UsdMaterialRequests requests;
        requests.request_material = &fuzz_material;
        import_usd_stage_mesh(stage, "/nonexistent", false, requests, mesh);
    }
    usd::XformCache xforms(stage);
    stage.up_axis();
    stage.meters_per_unit();
    for (const std::string& prim : stage.traverse()) {
        xforms.local_to_world(prim);
        usd::compute_visibility(stage, prim);
        usd::compute_purpose(stage, prim);
        for (const std::string& name : usd::primvars_with_values(stage, prim)) {
            usd::Primvar primvar;
            usd::read_primvar(stage, prim, name, primvar);
        }
        for (const usd::GeomSubset& subset : usd::geom_subsets(stage, prim, "face", "materialBind"))
            usd::compute_bound_material(stage, subset.path);
        std::string material = usd::compute_bound_material(stage, prim);
        if (material.empty()) continue;
        std::string surface = usd::compute_surface_source(stage, material, "");
        if (surface.empty()) continue;
        for (const auto& source : usd::value_producing_attributes(stage, surface, "inputs:diffuseColor")) {
            usd::Attribute file = stage.attribute(source.prim, "inputs:file");
            // Only the first string of inputs:file is resolved, against the layer the attribute
            // was read from; an empty value is skipped so index 0 is never read past the end.
            if (!file.value.strings.empty()) stage.resolve_asset(file.value.strings[0], file.layer);
        }
    }
}

}  // namespace qel::fuzz
