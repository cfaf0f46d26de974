// InstanceAsset: one object placed in a scene. Its `type` selects which member
// of the `data` union is meaningful; the primitive and dynamic-mesh fields are
// guarded, the file reference (shared by meshes and sub-scenes) is not.
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "asset_db/scene_asset.h"
#include "python/sdk/bindings.h"
#include "python/sdk/property_helpers.h"
#include "python/sdk/text_format.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

// Binds InstanceAsset to Python; its type field picks which member of the data union holds live
// values. The primitive type and the dynamic-mesh counts go through def_guarded with is_primitive
// or is_dynamic_mesh and a matching message. The connectivity flag gets hand-written accessors
// that run the same check. instance_repr builds the Python repr, printing the common fields and
// then only the union member that type selects.
constexpr const char* kNotPrimitive = "InstanceAsset is not of type EInstanceType::Primitive";
constexpr const char* kNotDynamicMesh = "InstanceAsset is not of type EInstanceType::DynamicMesh";
// Appended to each guarded property's docstring so that the help text states the failure mode.
constexpr const char* kGuardDoc = " Raises RuntimeError if the object's 'type' does not match this property.";

bool is_primitive(const InstanceAsset& i) { return i.type == EInstanceType::Primitive; }
bool is_dynamic_mesh(const InstanceAsset& i) { return i.type == EInstanceType::DynamicMesh; }

// Formats each of the three components with general_text and wraps them as float3(x, y, z).
std::string float3_text(const float3& v) {
    return "float3(" + general_text(v.x) + ", " + general_text(v.y) + ", " + general_text(v.z) + ")";
}

// Reads only the union member that matches type, so a Primitive instance never has its bytes
// printed as vertex counts.
std::string instance_repr(const InstanceAsset& instance) {
    std::string text = "InstanceAsset = {uuid=" + std::to_string(instance.uuid);
    text += ", position=" + float3_text(instance.position);
    const quaternion& q = instance.rotation;
    text += ", rotation=quaternion(" + general_text(q.x) + ", " + general_text(q.y) + ", " + general_text(q.z) +
            ", " + general_text(q.w) + ")";
    text += ", scale=" + float3_text(instance.scale);
    text += std::string(", type=") + instance_type_to_string(instance.type);
    // There is no default branch. A type value outside the four listed kinds appends no data text.
    switch (instance.type) {
        case EInstanceType::Primitive:
            text += std::string(", data=PrimitiveData(type=") +
                    primitive_type_to_string(instance.data.primitive.type) + ")";
            break;
        case EInstanceType::DynamicMesh:
            text += ", data=DynamicMeshData(numVertices=" + std::to_string(instance.data.dynamicMesh.numVertices) +
                    ", numTriangles=" + std::to_string(instance.data.dynamicMesh.numTriangles) + ")";
            break;
        case EInstanceType::Mesh:
        // Both kinds read data.mesh.uri because meshes and sub-scenes share the file reference;
        // only the printed label differs.
        case EInstanceType::SubScene: {
            const char* kind = instance.type == EInstanceType::Mesh ? "MeshData" : "SubSceneData";
            const StringId uri = instance.data.mesh.uri;
            text += std::string(", data=") + kind +
                    (uri ? std::string("(uri=StringCache(") + display_text(uri) + "))" : std::string("(uri=Invalid)"));
            break;
        }
    }
    // The material override is shown as a fixed placeholder, not its contents.
    text += ", matOverride=MaterialAsset(...)";
    text += std::string(", enabled=") + (instance.enabled ? "True" : "False");
    text += std::string(", smooth=") + (instance.smooth ? "True" : "False");
    text += std::string(", convertAxis=") + (instance.convertAxis ? "True" : "False");
    return text + "}";
}

}  // namespace

void bind_instance_asset(nb::module_& m) {
    // Registers EInstanceType and EPrimitiveType before the fields that hold them.
    bind_instance_enums(m);

    nb::class_<InstanceAsset> cls(m, "InstanceAsset",
                                  "An instance placed in the scene. The active fields depend on 'type'; type-specific "
                                  "accessors raise RuntimeError when used on the wrong type.");
    def_default_init(cls, "Construct a default-initialized instance asset.");
    cls.def_rw("uuid", &InstanceAsset::uuid, "Unique identifier of the instance.");
    def_text(cls, "name", [](InstanceAsset& o) -> StringId& { return o.name; },
             "Human-readable name of the instance.");
    cls.def_rw("position", &InstanceAsset::position, "World-space position of the instance.");
    cls.def_rw("rotation", &InstanceAsset::rotation, "World-space rotation of the instance.");
    cls.def_rw("scale", &InstanceAsset::scale, "World-space scale of the instance.");
    // type is writable without a check. Changing it does not clear the data union, so the newly
    // selected member shows whatever the previous kind left there.
    cls.def_rw("type", &InstanceAsset::type, "Kind of instance; selects which type-specific fields are valid.");

    const std::string primitiveDoc = std::string("Shape of the 3D primitive.") + kGuardDoc;
    def_guarded<EPrimitiveType>(
        cls, "primitive_type", &is_primitive, kNotPrimitive,
        [](InstanceAsset& o) -> EPrimitiveType& { return o.data.primitive.type; }, primitiveDoc.c_str());
    def_text(cls, "mesh_uri", [](InstanceAsset& o) -> StringId& { return o.data.mesh.uri; },
             "Path to the mesh file. Valid only when type == EInstanceType.Mesh.");
    def_text(cls, "subscene_uri", [](InstanceAsset& o) -> StringId& { return o.data.subScene.uri; },
             "Path to the referenced scene file. Valid only when type == EInstanceType.SubScene.");
    const std::string verticesDoc = std::string("Number of vertices in the dynamic mesh buffer.") + kGuardDoc;
    def_guarded<uint32_t>(
        cls, "dynamicMesh_numVertices", &is_dynamic_mesh, kNotDynamicMesh,
        [](InstanceAsset& o) -> uint32_t& { return o.data.dynamicMesh.numVertices; }, verticesDoc.c_str());
    const std::string trianglesDoc =
        std::string("Number of triangles in the dynamic mesh buffer.") + kGuardDoc;
    def_guarded<uint32_t>(
        cls, "dynamicMesh_numTriangles", &is_dynamic_mesh, kNotDynamicMesh,
        [](InstanceAsset& o) -> uint32_t& { return o.data.dynamicMesh.numTriangles; }, trianglesDoc.c_str());
    const std::string connectivityDoc =
        std::string("If True, the dynamic mesh connectivity (triangle indices) can change at runtime, it's used for "
                    "surfaces that are remeshed every frame. if False, it is fixed and only vertex data can change.") +
        kGuardDoc;
    // Written by hand instead of with def_guarded. The getter passes the stored field through
    // read_bool_byte, while the setter stores the Python bool directly.
    cls.def_prop_rw(
        "dynamicMesh_dynamicConnectivity",
        [](InstanceAsset& o) {
            // The type check runs before any union access. A thrown std::runtime_error surfaces in
            // Python as RuntimeError.
            if (!is_dynamic_mesh(o)) throw std::runtime_error(kNotDynamicMesh);
            return read_bool_byte(o.data.dynamicMesh.dynamicConnectivity);
        },
        [](InstanceAsset& o, bool value) {
            if (!is_dynamic_mesh(o)) throw std::runtime_error(kNotDynamicMesh);
            o.data.dynamicMesh.dynamicConnectivity = value;
        },
        connectivityDoc.c_str());
    // nanobind's def_rw returns the nested MaterialAsset by internal reference, so edits to
    // instance.matOverride fields land in this instance.
    cls.def_rw("matOverride", &InstanceAsset::matOverride,
               "Per-instance material override. Only fields whose 'properties' bit is set replace the asset's "
               "defaults.");
    cls.def_rw("enabled", &InstanceAsset::enabled, "If False, the instance is excluded from rendering.");
    cls.def_rw("smooth", &InstanceAsset::smooth, "If True, generate smooth shading normals on import.");
    cls.def_rw("convertAxis", &InstanceAsset::convertAxis,
               "If True, convert from Z-up source data to the engine's Y-up convention on import.");
    // Wraps the std::string from instance_repr with py_text before it goes back to Python.
    cls.def("__repr__", [](const InstanceAsset& i) { return py_text(instance_repr(i)); });
}

}  // namespace qel::sdk
