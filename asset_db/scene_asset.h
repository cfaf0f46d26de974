#pragma once
// The in-memory scene: a SceneAsset and the plain records of its entities, with
// their defaults and the file texts of their enumerations. Every record made by
// growing an array holds exactly the defaults written here.
#include <cstdint>

#include "core/allocator.h"
#include "core/math/types.h"
#include "core/string_cache.h"
#include "core/vector.h"

namespace qel {

inline constexpr uint64_t kUnsetUuid = 0xFFFFFFFFFFFFFFFFull;

enum class EInstanceType : uint32_t { Primitive = 0, DynamicMesh = 1, Mesh = 2, SubScene = 3 };

// Unit-sized shapes.
enum class EPrimitiveType : uint32_t { Plane = 0, Sphere = 1, Cylinder = 2, Capsule = 3, Box = 4 };

enum class EMaterialOpacity : uint16_t { Opaque = 0, Transparent = 1 };
enum class EMaterialClipping : uint16_t { Off = 0, On = 1 };
enum class EMaterialSidedness : uint16_t { Single = 0, Double = 1 };
// Back-face normal handling; Mirror mirrors across the geometric normal.
enum class ENormalMode : uint16_t { Flip = 0, Mirror = 1, Off = 2 };
enum class EMaterialFeatures : uint32_t { Standard = 0, Anisotropy = 1 };

// One bit per MaterialAsset field after `properties`, in field order: which
// fields of an instance's override replace the material's own values.
enum class EMaterialProperty : uint32_t {
    Off = 0,
    Opacity = 1u << 0,
    Clipping = 1u << 1,
    Sidedness = 1u << 2,
    NormalMode = 1u << 3,
    Features = 1u << 4,
    AlbedoColor = 1u << 5,
    Emission = 1u << 6,
    PerceptualRoughness = 1u << 7,
    Metalness = 1u << 8,
    CutOffValue = 1u << 9,
    Anisotropy = 1u << 10,
    UVScale = 1u << 11,
    AlbedoTexture = 1u << 12,
    NormalTexture = 1u << 13,
    ArmTexture = 1u << 14,
    EmissionTexture = 1u << 15,
    Sampler = 1u << 16,
};

enum class EAntiAliasing : uint32_t { Off = 0, FXAA = 1, SMAA = 2, MSAA_2x = 3, MSAA_4x = 4, MSAA_8x = 5 };

enum class ELightType : uint32_t { Directional = 0, Point = 1, Spot = 2, Area = 3 };
// One past the last kind: a light whose kind was never set.
inline constexpr ELightType kLightTypeUnset = static_cast<ELightType>(4);

enum class ELightUnit : uint32_t { Lux = 0, Lumen = 1, Candela = 2, Nit = 3, EV100 = 4 };
enum class EAreaShape : uint32_t { Rectangle = 0, Sphere = 1, Tube = 2, Disc = 3 };

enum class EEnvMapLayout : uint32_t { LongLat = 0, Column = 1, Row = 2, HorizontalCross = 3, VerticalCross = 4 };
enum class EEnvMapParallax : uint32_t { Off = 0, Box = 1 };

enum class EAnimationType : uint32_t { Transform = 0 };
// One past the only kind: an animation whose kind was never set.
inline constexpr EAnimationType kAnimationTypeUnset = static_cast<EAnimationType>(1);

enum class ELightFieldType : uint32_t { GaussianField = 0, SparseGrid = 1 };

// The record of a material asset and of an instance's material override.
struct MaterialAsset {
    uint32_t properties = 0;  // EMaterialProperty bits
    EMaterialOpacity opacity = EMaterialOpacity::Opaque;
    EMaterialClipping clipping = EMaterialClipping::Off;
    EMaterialSidedness sidedness = EMaterialSidedness::Single;
    ENormalMode normalMode = ENormalMode::Flip;
    EMaterialFeatures features = EMaterialFeatures::Standard;
    float4 albedoColor = {1.0f, 1.0f, 1.0f, 1.0f};  // w is the opacity
    float3 emission = {0.0f, 0.0f, 0.0f};
    float perceptualRoughness = 1.0f;
    float metalness = 0.0f;
    float cutOff = 0.5f;
    float anisotropy = 0.0f;
    float2 uvScale = {1.0f, 1.0f};
    StringId albedoTexture = 0;
    StringId normalTexture = 0;
    StringId armTexture = 0;
    StringId emissionTexture = 0;
    // In an override: the id of "<filter>_<mode>" or "default_sampler".
    uint64_t sampler = 0;

    void set_properties(EMaterialProperty bit) { properties |= static_cast<uint32_t>(bit); }
    bool has_properties(EMaterialProperty bit) const { return (properties & static_cast<uint32_t>(bit)) != 0; }
};

struct PrimitiveData {
    EPrimitiveType type;
};

struct DynamicMeshData {
    uint32_t numVertices;
    uint32_t numTriangles;
    bool dynamicConnectivity;  // the triangle indices may change at run time
};

struct MeshData {
    StringId uri;
};

struct SubSceneData {
    StringId uri;  // same slot as MeshData::uri
};

// Sub-scenes nest at most this many levels below the scene loaded first;
// loading and instancing refuse deeper chains, and cycles at any depth.
inline constexpr uint32_t kMaxSubSceneDepth = 16;

// The type-specific part of an instance; every member starts at its first word.
union InstanceData {
    InstanceData() : words{0, 0} {}

    uint64_t words[2];
    PrimitiveData primitive;
    DynamicMeshData dynamicMesh;
    MeshData mesh;
    SubSceneData subScene;
};
static_assert(sizeof(InstanceData) == 16);

struct InstanceAsset {
    uint64_t uuid = kUnsetUuid;
    StringId name = 0;
    float3 position = {0.0f, 0.0f, 0.0f};
    quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    float3 scale = {1.0f, 1.0f, 1.0f};
    EInstanceType type = EInstanceType::Mesh;
    InstanceData data;
    MaterialAsset matOverride;
    bool enabled = true;
    bool smooth = false;       // smooth shading normals on import
    bool convertAxis = false;  // Z-up source data to the engine's Y-up on import
};

struct CameraAsset {
    uint64_t uuid = kUnsetUuid;
    float3 position = {0.0f, 0.0f, 0.0f};
    quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    uint2 resolution = {256, 256};
    float nearPlane = 0.1f;
    float farPlane = 100.0f;
    uint32_t spp = 1;
    bool denoise = false;
    EAntiAliasing antiAliasing = EAntiAliasing::Off;
    StringId cameraProfileURI = 0;
};

struct DirectionalLightData {
    float3 direction;
};

struct PointLightData {
    float3 position;
    float range;  // no effect beyond it
};

// Cone half-angles in degrees; the outer one comes first.
struct SpotLightData {
    float3 position;
    float range;
    float3 direction;
    float outerAngle;
    float innerAngle;
};

struct AreaLightData {
    float3 position;
    float range;
    quaternion rotation;
    EAreaShape shape;
};

// The kind-specific part of a light; every member begins with a float3, which
// starts as (0, 1, 0); every other word starts at 0.
union LightData {
    LightData() : words{0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f} {}

    float words[9];
    DirectionalLightData directional;
    PointLightData point;
    SpotLightData spot;
    AreaLightData area;
};
static_assert(sizeof(LightData) == 36);

struct LightAsset {
    uint64_t uuid = kUnsetUuid;
    ELightType type = kLightTypeUnset;
    float3 color = {1.0f, 1.0f, 1.0f};
    float intensity = 1.0f;
    ELightUnit unit = ELightUnit::Lux;
    bool shadow = true;
    LightData data;
};

struct EnvironmentMapAsset {
    uint64_t uuid = kUnsetUuid;
    float rotation = 0.0f;  // degrees about the world up axis
    float multiplier = 1.0f;
    float3 tint = {1.0f, 1.0f, 1.0f};
    EEnvMapLayout layout = EEnvMapLayout::LongLat;
    StringId texture = 0;
    EEnvMapParallax parallax = EEnvMapParallax::Off;
    float3 parallax_box_extent = {0.0f, 0.0f, 0.0f};
    float3 parallax_box_capture_origin = {0.0f, 0.0f, 0.0f};  // local space
    float3 parallax_box_world_position = {0.0f, 0.0f, 0.0f};
};

struct TransformFrameData {
    float3 position = {0.0f, 0.0f, 0.0f};
    quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f};
};

struct FrameAsset {
    float timeStamp = 0.0f;  // seconds
    TransformFrameData transform;
};

struct AnimationAsset {
    explicit AnimationAsset(Allocator* allocator) : allocator(allocator), frameArray(allocator) {}
    AnimationAsset(const AnimationAsset& other) = default;
    // Copies the values; keeps its own allocator for the keyframes.
    AnimationAsset& operator=(const AnimationAsset& other) {
        uuid = other.uuid;
        targetUUID = other.targetUUID;
        type = other.type;
        frameArray = other.frameArray;
        return *this;
    }

    Allocator* allocator;
    uint64_t uuid = kUnsetUuid;
    uint64_t targetUUID = kUnsetUuid;  // the entity the animation drives
    EAnimationType type = kAnimationTypeUnset;
    Vector<FrameAsset> frameArray;  // in file order
};

struct LightFieldAsset {
    uint64_t uuid = kUnsetUuid;
    StringId uri = 0;
    ELightFieldType type = ELightFieldType::GaussianField;
    float3 position = {0.0f, 0.0f, 0.0f};
    quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    float3 scale = {1.0f, 1.0f, 1.0f};
    float3 tint = {1.0f, 1.0f, 1.0f};
};

// The arrays lie in memory in an order other than the file's; destruction
// frees the light fields first and the instances last.
struct SceneAsset {
    explicit SceneAsset(Allocator* allocator)
        : allocator(allocator),
          instanceArray(allocator),
          lightArray(allocator),
          cameraArray(allocator),
          envMapArray(allocator),
          animationArray(allocator),
          lightFieldArray(allocator) {}

    Allocator* allocator;
    uint32_t version = 0xFFFFFFFFu;  // not set
    StringId rootFolder = 0;         // the file's asset_root_path
    Vector<InstanceAsset> instanceArray;
    Vector<LightAsset> lightArray;
    Vector<CameraAsset> cameraArray;
    Vector<EnvironmentMapAsset> envMapArray;
    Vector<AnimationAsset> animationArray;
    Vector<LightFieldAsset> lightFieldArray;
};

// File texts of the enumerations. A value without text is reported on the
// assertion channel and gives "unknown".
const char* instance_type_to_string(EInstanceType type);
const char* primitive_type_to_string(EPrimitiveType type);
const char* opacity_type_to_string(EMaterialOpacity opacity);
const char* normal_mode_to_string(ENormalMode mode);
const char* anti_aliasing_type_to_string(EAntiAliasing mode);
const char* light_units_type_to_string(ELightUnit unit);
const char* light_field_type_to_string(ELightFieldType type);

}  // namespace qel
