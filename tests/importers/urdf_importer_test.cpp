// URDF: where links and joints place the instances, what each geometry becomes,
// which colour and texture a visual's material gives, what broken documents end
// in, and package:// names in real package layouts.
#include <cmath>

#include "core/string_cache.h"
#include "importer_test_env.h"
#include "importers/urdf_importer.h"

namespace importer_test {
namespace {

using qel::float3;

// Imports URDF text straight into a scene built on the system allocator, passing "." and an
// optional source directory. ok is true only when import_urdf returns Success.
struct Imported {
    explicit Imported(const std::string& text, const char* sourceDirectory = nullptr)
        : scene(qel::memory_globals::system_allocator()) {
        ok = qel::import_urdf(text.data(), static_cast<uint32_t>(text.size()), ".", scene, sourceDirectory) ==
             EAssetResult::Success;
    }
    // Linear search by link name that compares interned strings. It returns the first match, or
    // null when no instance carries that name.
    const qel::InstanceAsset* named(const char* name) const {
        for (const qel::InstanceAsset& i : scene.instanceArray) {
            if (i.name == qel::intern_string(name)) return &i;
        }
        return nullptr;
    }
    qel::SceneAsset scene;
    bool ok = false;
};

// Four links: base has a posed box with a three-part rgba, hidden has no visual, l2 has a cylinder
// with an empty rgba, and l3 has both a sphere and a mesh. j3, the deepest joint, is listed before
// j1 and j2, so placement must not depend on joint order in the file.
const char* kChain = R"(<?xml version="1.0"?>
<robot name="arm">
  <link name="base"><visual><origin xyz="1 2 3" rpy="0 0 1.5708"/><geometry><box size="1 2 3"/></geometry>
    <material name="red"><color rgba="1 0 0"/></material></visual></link>
  <link name="hidden"/>
  <link name="l2"><visual><geometry><cylinder radius="0.1" length="0.4"/></geometry>
    <material name="white"><color rgba=""/></material></visual></link>
  <link name="l3"><visual><geometry><sphere radius="0.5"/><mesh filename="package://arm/meshes/l3.stl" scale="1 2 3"/></geometry></visual></link>
  <joint name="j3" type="revolute"><parent link="l2"/><child link="l3"/><origin xyz="0 0 1"/></joint>
  <joint name="j1" type="fixed"><parent link="base"/><child link="hidden"/><origin xyz="0 0 1"/></joint>
  <joint name="j2" type="fixed"><parent link="hidden"/><child link="l2"/><origin xyz="0 0 1"/></joint>
</robot>)";

TEST_F(ImporterTest, UrdfLinksArePlacedThroughTheirJoints) {
    Imported urdf(kChain);
    ASSERT_TRUE(urdf.ok);
    // The link without a visual carries its children but has no instance.
    ASSERT_EQ(urdf.scene.instanceArray.size(), 3u);
    EXPECT_EQ(urdf.named("hidden"), nullptr);

    const qel::InstanceAsset* base = urdf.named("base");
    ASSERT_NE(base, nullptr);
    // The visual's origin (1, 2, 3) in file axes comes out as (2, 3, 1), because this import maps
    // (x, y, z) to (y, z, x).
    EXPECT_TRUE(near3(base->position, float3(2, 3, 1)));
    // A yaw of 1.5708 about the file's Z becomes a turn about engine Y, whose quaternion has y = w
    // = sqrt(0.5).
    const float h = std::sqrt(0.5f);
    EXPECT_TRUE(near(base->rotation.y, h, 1e-4f) && near(base->rotation.w, h, 1e-4f));  // +90 degrees about Y
    // The box size 1 2 3 becomes the scale (2, 3, 1) through the same mapping.
    EXPECT_TRUE(near3(base->scale, float3(2, 3, 1)));
    EXPECT_EQ(base->type, qel::EInstanceType::Primitive);
    EXPECT_EQ(base->data.primitive.type, qel::EPrimitiveType::Box);
    // An rgba without alpha is opaque.
    EXPECT_TRUE(near(base->matOverride.albedoColor.x, 1) && near(base->matOverride.albedoColor.w, 1));
    EXPECT_TRUE(base->matOverride.has_properties(qel::EMaterialProperty::AlbedoColor));

    const qel::InstanceAsset* l2 = urdf.named("l2");
    ASSERT_NE(l2, nullptr);
    // Radius 0.1 on the two cross axes, and 0.2, half the length 0.4, along Y, where the file's Z
    // lands.
    EXPECT_TRUE(near3(l2->scale, float3(0.1f, 0.2f, 0.1f)));
    // An empty rgba still gives green and alpha of 1.
    EXPECT_TRUE(near(l2->matOverride.albedoColor.y, 1) && near(l2->matOverride.albedoColor.w, 1));
    // base's joints sit at its link frame: two joints of +1 along the file's Z.
    EXPECT_TRUE(near3(l2->position, float3(0, 2, 0)));

    const qel::InstanceAsset* l3 = urdf.named("l3");
    ASSERT_NE(l3, nullptr);
    // j3 adds a third +1 along the file's Z, which gives (0, 3, 0).
    EXPECT_TRUE(near3(l3->position, float3(0, 3, 0)));
    EXPECT_EQ(l3->type, qel::EInstanceType::Mesh);  // mesh wins over sphere
    EXPECT_STREQ(qel::lookup_string(l3->data.mesh.uri), "arm/meshes/l3.stl");
    // The mesh scale 1 2 3 maps to (2, 3, 1).
    EXPECT_TRUE(near3(l3->scale, float3(2, 3, 1)));
}

// A material that only names one defined under <robot> takes its colour and
// texture; anything inline wins whole; names that lead nowhere set nothing.
TEST_F(ImporterTest, UrdfVisualMaterialsComeInlineOrByName) {
    // Robot-level materials: Paint has both a colour and a texture, and Bare has neither.
    std::string text = R"(<robot name="painted">
  <material name="Paint"><color rgba="0.1 0.2 0.3 1"/><texture filename="package://p/paint.png"/></material>
  <material name="Bare"/>)";
    struct MaterialCase {
        const char* link;
        const char* material;
        bool colored;
        qel::float4 color;
        const char* texture;  // null: no texture override
    };
    // inline_texture names Paint yet gets no colour, because its own texture replaces everything
    // Paint would give.
    const std::vector<MaterialCase> cases = {
        {"shared", R"(<material name="Paint"/>)", true, {0.1f, 0.2f, 0.3f, 1.0f}, "p/paint.png"},
        {"inline_texture", R"(<material name="Paint"><texture filename="own.png"/></material>)", false, {}, "own.png"},
        {"inline_color", R"(<material name="Paint"><color rgba="1 0 0 1"/></material>)", true, {1, 0, 0, 1}, nullptr},
        {"unknown", R"(<material name="Nowhere"/>)", false, {}, nullptr},
        {"bare", R"(<material name="Bare"/>)", false, {}, nullptr},
        {"unnamed", "<material/>", false, {}, nullptr},
    };
    // Every case goes into one document, so all links share the two robot-level materials.
    for (const MaterialCase& c : cases) {
        text += std::string(R"(<link name=")") + c.link + R"("><visual><geometry><box/></geometry>)" + c.material +
                "</visual></link>";
    }
    Imported urdf(text + "</robot>");
    ASSERT_TRUE(urdf.ok);
    for (const MaterialCase& c : cases) {
        SCOPED_TRACE(c.link);
        const qel::InstanceAsset* link = urdf.named(c.link);
        ASSERT_NE(link, nullptr);
        const qel::MaterialAsset& m = link->matOverride;
        EXPECT_EQ(m.has_properties(qel::EMaterialProperty::AlbedoColor), c.colored);
        if (c.colored) {
            // RGB and alpha are compared separately because near3 takes three components.
            EXPECT_TRUE(near3(float3(m.albedoColor.x, m.albedoColor.y, m.albedoColor.z),
                              float3(c.color.x, c.color.y, c.color.z)) &&
                        near(m.albedoColor.w, c.color.w));
        }
        EXPECT_EQ(m.has_properties(qel::EMaterialProperty::AlbedoTexture), c.texture != nullptr);
        if (c.texture) EXPECT_STREQ(qel::lookup_string(m.albedoTexture), c.texture);
    }
}

TEST_F(ImporterTest, UrdfBrokenDocumentsEndInMessagesNotExceptions) {
    // Each case gives whether import_urdf must succeed, how many instances it must leave, and a
    // log text that must appear, or null to check none.
    struct FaultCase {
        const char* name;
        std::string text;
        bool ok;
        size_t instances;
        const char* message;
    };
    const std::vector<FaultCase> cases = {
        {"not_xml", "<robot><link name=", false, 0, "not well-formed XML"},
        {"no_robot", "<model/>", false, 0, "There is no \"robot\" root node in the urdf file."},
        {"bad_numbers",
         R"(<robot><link name="a"><visual><geometry><cylinder radius="abc" length="1e999"/></geometry></visual></link></robot>)",
         true, 1, nullptr},
        {"missing_attributes",
         R"(<robot><link><visual><geometry><box/></geometry><material><color/><texture/></material></visual></link>
            <link name="b"><visual><geometry><sphere radius="2"/></geometry></visual></link>
            <joint><parent/><child link="b"/><origin/></joint></robot>)",
         true, 2, "has invalid parent or child link"},
        {"mesh_without_file",
         R"(<robot><link name="m"><visual><geometry><mesh/></geometry></visual></link>
            <link name="p"><visual><geometry><mesh filename="package://"/></geometry></visual></link></robot>)",
         true, 0, "has no mesh geometry"},
        {"joint_cycle",
         R"(<robot><link name="a"><visual><geometry><box/></geometry></visual></link>
            <link name="b"><visual><geometry><box/></geometry></visual></link>
            <joint name="ab"><parent link="a"/><child link="b"/><origin xyz="0 0 1"/></joint>
            <joint name="ba"><parent link="b"/><child link="a"/><origin xyz="0 0 1"/></joint>
            <joint name="aa"><parent link="a"/><child link="a"/><origin/></joint></robot>)",
         true, 2, "would close a cycle"},
        {"unsupported_geometry", R"(<robot><link name="c"><visual><geometry><capsule/></geometry></visual></link></robot>)",
         true, 0, "has an unsupported geometry"},
        {"deep_nesting", "<robot>" + std::string(200000, 'x').replace(0, 200000, [] {
             std::string s;
             // 50000 "<a>" tags (150000 characters) replace the whole run of x, so the document is
             // <robot> followed by 50000 unclosed levels.
             for (int i = 0; i < 50000; ++i) s += "<a>";
             return s;
         }()) + "</robot>",
         false, 0, "more than 1024 levels deep"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Imported urdf(c.text);
        EXPECT_EQ(urdf.ok, c.ok);
        EXPECT_EQ(urdf.scene.instanceArray.size(), c.instances);
        if (c.message) {
            // When the expected text is missing, the last logged line is printed.
            EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines.back().text);
        }
        for (const qel::InstanceAsset& i : urdf.scene.instanceArray) {
            // Every surviving instance must have a finite position and scale, whatever numbers the
            // document held.
            EXPECT_TRUE(std::isfinite(i.position.x) && std::isfinite(i.scale.y));
        }
    }
    // cases[2] is bad_numbers: its unreadable radius and overflowing length leave the cylinder's
    // scale at (1, 1, 1).
    Imported numbers(cases[2].text);
    ASSERT_EQ(numbers.scene.instanceArray.size(), 1u);
    EXPECT_TRUE(near3(numbers.scene.instanceArray[0].scale, float3(1, 1, 1)));
    // cases[5] is joint_cycle: b is placed by one step of +1 along the file's Z, so it sits at (0,
    // 1, 0).
    Imported cycle(cases[5].text);
    EXPECT_TRUE(near3(cycle.named("b")->position, float3(0, 1, 0)));
}

// Self-closing tags open no level: a wide robot is not deep.
TEST_F(ImporterTest, UrdfWithManyLinksLoads) {
    // A chain of 200 links plus one more, after a comment whose text looks like tags.
    std::string text = R"(<?xml version="1.0"?>
<!-- <comment><with><tags> -->
<robot name="wide">)";
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        text += R"(<link name="l)" + n + R"("><visual><origin xyz="0 0 0" rpy="0 0 0"/><geometry><box size="1 1 1"/></geometry>
                   <material name="m"><color rgba="1 0 0 1"/></material></visual></link>)";
        if (i > 0) {
            // Every link except the first hangs from the one before it by a fixed joint 0.5 along
            // Z.
            text += R"(<joint name="j)" + n + R"(" type="fixed"><parent link="l)" + std::to_string(i - 1) +
                    R"("/><child link="l)" + n + R"("/><origin xyz="0 0 0.5" rpy="0 0 0"/></joint>)";
        }
    }
    // The quoted attribute holds > and />, which must neither close nor self-close the tag.
    text += R"(<link name="quoted" note="a > b/>"><visual><geometry><sphere radius="1"/></geometry></visual></link></robot>)";
    write_file(dir.file("wide.urdf"), text);
    // Loaded as a scene file through load_scene, not through import_urdf directly.
    const qel::SceneAsset* scene = load_scene(dir.file("wide.urdf"));
    ASSERT_NE(scene, nullptr) << (log.lines.empty() ? "" : log.lines.back().text);
    // Each of the 200 chain links and the quoted link gives one instance.
    EXPECT_EQ(scene->instanceArray.size(), 201u);
}

// A URDF that cannot be imported fails its scene with a message.
TEST_F(ImporterTest, AUrdfThatFailsFailsItsScene) {
    // <model/> has no robot root, as in the no_robot case, so the import fails.
    write_file(dir.file("model.urdf"), "<model/>");
    EXPECT_EQ(load_scene(dir.file("model.urdf")), nullptr);
    // The scene record carries both the Failed status and the InvalidData result.
    EXPECT_EQ(record(lastRef)->status, EAssetStatus::Failed);
    EXPECT_EQ(record(lastRef)->result, EAssetResult::InvalidData);
    EXPECT_TRUE(log.contains("URDF file could not be imported: " + dir.file("model.urdf")));
}

// A joint without <origin> sits at its parent's frame.
TEST_F(ImporterTest, UrdfJointWithoutOriginIsTheIdentity) {
    // arm_joint carries both an offset and a yaw, tip_joint has no origin, and nowhere has no
    // parent.
    Imported urdf(R"(<robot name="r">
      <link name="base"/>
      <link name="arm"/>
      <link name="tip"><visual><origin xyz="1 0 0"/><geometry><box/></geometry></visual></link>
      <joint name="arm_joint" type="fixed"><parent link="base"/><child link="arm"/><origin xyz="0 0 2" rpy="0 0 1.5707963"/></joint>
      <joint name="tip_joint" type="fixed"><parent link="arm"/><child link="tip"/></joint>
      <joint name="nowhere" type="fixed"><child link="tip"/></joint></robot>)");
    ASSERT_TRUE(urdf.ok);
    ASSERT_NE(urdf.named("tip"), nullptr);
    // In the file's axes: arm at (0, 0, 2) turned 90 degrees about Z, so the tip's
    // (1, 0, 0) lands at (0, 1, 2); in engine axes (1, 2, 0).
    EXPECT_TRUE(near3(urdf.named("tip")->position, float3(1, 2, 0)));
    // The parentless joint is logged, and the tip still takes its place from tip_joint alone.
    EXPECT_TRUE(log.contains("Joint nowhere is missing parent or child node"));
}

// A package named in package:// found by its folder name or by its package.xml.
TEST_F(ImporterTest, UrdfPackageNamesResolveAgainstThePackageRoot) {
    // A single facet, enough for the mesh to load and reach Ready.
    const std::string stl = stl_bytes({{{0, 0, 1}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}});
    struct PackageCase {
        const char* name;
        const char* packageFolder;  // relative to the temporary folder
        const char* packageXml;     // null: the folder's name is the package's
        const char* meshName;
    };
    // The package is found by its folder name, by a package.xml whose name has spaces around it,
    // or with backslash separators. The last case uses no package name at all, only a relative
    // path from the urdf folder.
    for (const PackageCase& c :
         {PackageCase{"by_folder_name", "ws/src/robot_pkg", nullptr, "package://robot_pkg/meshes/base.stl"},
          PackageCase{"by_package_xml", "ws/src/checkout", "<package><name> robot_pkg </name></package>",
                      "package://robot_pkg/meshes/base.stl"},
          PackageCase{"windows_separators", "ws/src/robot_pkg", nullptr, "package://robot_pkg\\meshes\\base.stl"},
          PackageCase{"going_up", "ws/src/robot_pkg", "<package><name>robot_pkg</name></package>",
                      "../meshes/base.stl"}}) {
        SCOPED_TRACE(c.name);
        // Each case builds its own tree under a folder named after it, so no case finds another
        // case's package.
        const std::string root = dir.file(c.name) + "/" + c.packageFolder;
        write_file(root + "/meshes/base.stl", stl);
        if (c.packageXml) write_file(root + "/package.xml", c.packageXml);
        // The URDF sits in root/urdf, so ../meshes names the same mesh as the package paths do.
        write_file(root + "/urdf/r.urdf", std::string(R"(<robot name="r"><link name="base"><visual><geometry><mesh filename=")") +
                                              c.meshName + R"("/></geometry></visual></link></robot>)");
        const qel::SceneAsset* scene = load_scene(root + "/urdf/r.urdf");
        ASSERT_NE(scene, nullptr);
        ASSERT_EQ(scene->instanceArray.size(), 1u);
        const AssetRef mesh = scene->instanceArray[0].data.mesh.uri;
        ASSERT_NE(mesh, 0u);
        // Every spelling must resolve to the same absolute file, and loading the scene must also
        // leave that mesh Ready.
        EXPECT_EQ(uri_of(mesh), root + "/meshes/base.stl");
        EXPECT_EQ(record(mesh)->status, EAssetStatus::Ready);
    }
}

TEST_F(ImporterTest, UrdfFromARobotPackageLoadsWithItsMeshes) {
    const std::string urdf = robot_data("robots/double_pendulum_description/urdf/double_pendulum.urdf");
    ASSERT_TRUE(qel::path_exists(urdf.c_str())) << "tools/setup.sh installs example-robot-data";
    const qel::SceneAsset* scene = load_scene(urdf);
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->instanceArray.size(), 3u);
    for (const qel::InstanceAsset& instance : scene->instanceArray) {
        ASSERT_EQ(instance.type, qel::EInstanceType::Mesh);
        // Each instance's mesh must be loaded along with the scene.
        EXPECT_EQ(record(instance.data.mesh.uri)->status, EAssetStatus::Ready) << uri_of(instance.data.mesh.uri);
    }
    // joint1 at (0.0060872, 0, 0.035), joint2 at (0.023, 0, 0.1) below it, in the file's Z-up axes;
    // loaded on its own the robot keeps the unconverted mapping (x, y, z) -> (-z, y, x) of its meshes.
    EXPECT_TRUE(near3(scene->instanceArray[1].position, float3(-0.035f, 0, 0.0060872f)));
    // joint2 adds to joint1: 0.0060872 + 0.023 = 0.0290872 and 0.035 + 0.1 = 0.135. Mapped, that
    // gives (-0.135, 0, 0.0290872).
    EXPECT_TRUE(near3(scene->instanceArray[2].position, float3(-0.135f, 0, 0.0290872f)));
}

}  // namespace
}  // namespace importer_test
