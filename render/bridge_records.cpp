#include "render/bridge_records.h"

namespace qel {

BridgeUpdateDesc::BridgeUpdateDesc(const BridgeUpdateDesc& other)
    : allocator(other.allocator),
      numRigidGeom(other.numRigidGeom),
      numCameras(other.numCameras),
      numDeformVertices(other.numDeformVertices),
      numDeformTriangles(other.numDeformTriangles),
      numDeformObjects(other.numDeformObjects),
      references(other.allocator) {
    if (!allocator || other.references.size() == 0) return;
    references.set_capacity(other.references.size());
    for (const SceneReference& r : other.references) references.push_back(r);
}

BridgeUpdateDesc& BridgeUpdateDesc::operator=(const BridgeUpdateDesc& other) {
    if (this == &other) return *this;
    numRigidGeom = other.numRigidGeom;
    numCameras = other.numCameras;
    numDeformVertices = other.numDeformVertices;
    numDeformTriangles = other.numDeformTriangles;
    numDeformObjects = other.numDeformObjects;
    // The list stays on this record's allocator.
    if (allocator) references = other.references;
    return *this;
}

void BridgeUpdateDesc::release() {
    if (!allocator) return;
    references.set_capacity(0);
}

bool BridgeUpdateDesc::resize_references(uint32_t size) {
    if (!allocator) return false;
    references.resize(size);
    return true;
}

}  // namespace qel
