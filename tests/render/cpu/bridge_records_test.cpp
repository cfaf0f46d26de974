// The records the bridge exchanges with its caller: their defaults, and a
// description whose reference list is its own in every copy.
#include <gtest/gtest.h>

#include "core/memory_globals.h"
#include "render/bridge_records.h"
#include "support/engine_scope.h"

namespace qel::test {
namespace {

// Pins the defaults of the three records, so a change to any of them shows up here.
TEST(BridgeRecordsTest, DefaultsAreThoseTheCallerStartsFrom) {
    const SceneReference ref;
    // targetUUID defaults to the largest uint64_t value, not to 0.
    EXPECT_EQ(ref.targetUUID, 18446744073709551615ull);
    EXPECT_EQ(ref.nodeName, 0u);
    const BridgeStartupParams params;
    EXPECT_EQ(params.cudaDevice, 0u);
    EXPECT_EQ(params.deviceSelectMode, 0u);
    EXPECT_EQ(params.deviceSelectValue, 0u);
    EXPECT_EQ(params.maxViewportWidth, 1024u);
    EXPECT_EQ(params.maxViewportHeight, 1024u);
    EXPECT_EQ(params.renderMode, ERenderMode::FastPathTracer);
    EXPECT_EQ(params.debugView, EDebugView::Meshlet);
    EXPECT_FALSE(params.openWindow);
    const BridgeUpdateData data;
    // ORing all pointer fields together checks in one comparison that each of them is zero; the
    // counts below are checked the same way.
    EXPECT_EQ(data.camPosPtr | data.camRotPtr | data.rigidGeomPosPtr | data.rigidGeomRotPtr | data.deformVertexPosPtr |
                  data.deformVertexUVsPtr | data.deformTriangleIndicesPtr,
              0u);
    EXPECT_EQ(data.numCameras | data.numRigidGeom | data.numDeformVertices | data.numDeformTriangles |
                  data.numDeformObjects,
              0u);
}

TEST(BridgeRecordsTest, CopiesOfADescriptionOwnTheirReferences) {
    // The engine scope checks for leaks when it ends, so the descriptions live in an inner block
    // that closes first.
    EngineScope engine;
    Allocator* allocator = memory_globals::system_allocator();
    {
        BridgeUpdateDesc desc(allocator);
        EXPECT_EQ(desc.numRigidGeom | desc.numCameras | desc.numDeformVertices | desc.numDeformTriangles |
                      desc.numDeformObjects,
                  0u);
        ASSERT_TRUE(desc.resize_references(3));
        EXPECT_EQ(desc.references[2].targetUUID, 0xFFFFFFFFFFFFFFFFull);  // new entries are default references
        desc.references[1].targetUUID = 42;
        desc.numCameras = 2;

        BridgeUpdateDesc copy(desc);
        // desc is copied before it is moved from, and the test expects the move to leave the
        // source holding its own separate list.
        BridgeUpdateDesc moved(static_cast<BridgeUpdateDesc&&>(desc));
        for (const BridgeUpdateDesc* d : {&copy, &moved}) {
            ASSERT_EQ(d->references.size(), 3u);
            // Capacity 3 shows that each duplicate holds exactly the source's size with no spare
            // room.
            EXPECT_EQ(d->references.capacity(), 3u);
            EXPECT_EQ(d->references[1].targetUUID, 42u);
            EXPECT_EQ(d->numCameras, 2u);
            EXPECT_NE(d->references.data(), desc.references.data());
        }
        copy.references[1].targetUUID = 7;
        // Changing and shrinking the copy must leave desc and moved untouched, because each owns
        // its own storage.
        copy.resize_references(1);
        EXPECT_EQ(desc.references.size(), 3u);  // the move kept the source's list
        EXPECT_EQ(desc.references[1].targetUUID, 42u);
        EXPECT_EQ(moved.references[1].targetUUID, 42u);
    }
    // All three released their storage: the engine scope's leak check passes.
}

TEST(BridgeRecordsTest, ADescriptionWithoutAnAllocatorDoesNotGrow) {
    // With a null allocator, resize_references returns false and the list stays empty. Copying
    // such a description gives another empty one.
    BridgeUpdateDesc desc(nullptr);
    EXPECT_FALSE(desc.resize_references(4));
    EXPECT_EQ(desc.references.size(), 0u);
    BridgeUpdateDesc copy(desc);
    EXPECT_EQ(copy.references.size(), 0u);
}

}  // namespace
}  // namespace qel::test
