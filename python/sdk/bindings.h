#pragma once
// The registration steps of the module body, in the order it runs them.
#include <nanobind/nanobind.h>

namespace qel::sdk {

void bind_math_types(nanobind::module_& m);

// The asset families, then SceneAsset with the scene file functions.
void bind_scene_asset(nanobind::module_& m);

void bind_material_enums(nanobind::module_& m);
void bind_material_asset(nanobind::module_& m);
void bind_instance_enums(nanobind::module_& m);
void bind_instance_asset(nanobind::module_& m);
void bind_camera_profile_enums(nanobind::module_& m);
void bind_camera_profile_asset(nanobind::module_& m);
void bind_camera_enums(nanobind::module_& m);
void bind_camera_asset(nanobind::module_& m);
void bind_light_enums(nanobind::module_& m);
void bind_light_asset(nanobind::module_& m);
void bind_environment_map_enums(nanobind::module_& m);
void bind_environment_map_asset(nanobind::module_& m);
void bind_animation_enums(nanobind::module_& m);
void bind_animation_asset(nanobind::module_& m);
void bind_light_field_enums(nanobind::module_& m);
void bind_light_field_asset(nanobind::module_& m);

void bind_camera_profile_files(nanobind::module_& m);
void bind_scene_files(nanobind::module_& m);

}  // namespace qel::sdk
