/*
 * Copying and releasing for BridgeUpdateDesc, whose reference list is the only storage it owns. A
 * copy allocates from the source's allocator. One that finds no memory keeps the counts but holds
 * an empty list, and logs it.
 */
#include "render/bridge_records.h"

#include "core/log.h"

namespace qel {

BridgeUpdateDesc::BridgeUpdateDesc(const BridgeUpdateDesc& other)
    : allocator(other.allocator),
      numRigidGeom(other.numRigidGeom),
      numCameras(other.numCameras),
      numDeformVertices(other.numDeformVertices),
      numDeformTriangles(other.numDeformTriangles),
      numDeformObjects(other.numDeformObjects),
      references(other.allocator) {
    // Without an allocator the copy keeps an empty list; an empty source needs no storage.
    if (!allocator || other.references.size() == 0) return;
    // A copy cannot report: one without room holds no references, and says so.
    if (!references.set_capacity(other.references.size()) || !references.assign(other.references)) {
        references.clear();
        QEL_LOG_ERROR("BridgeUpdateDesc", "Out of memory: the copy holds none of the %u references.",
                      other.references.size());
    }
}

BridgeUpdateDesc& BridgeUpdateDesc::operator=(const BridgeUpdateDesc& other) {
    if (this == &other) return *this;
    numRigidGeom = other.numRigidGeom;
    numCameras = other.numCameras;
    numDeformVertices = other.numDeformVertices;
    numDeformTriangles = other.numDeformTriangles;
    numDeformObjects = other.numDeformObjects;
    // The list stays on this record's allocator.
    if (allocator && !references.assign(other.references)) {
        references.clear();
        QEL_LOG_ERROR("BridgeUpdateDesc", "Out of memory: the copy holds none of the %u references.",
                      other.references.size());
    }
    return *this;
}

void BridgeUpdateDesc::release() {
    // A record without an allocator never allocated storage, so there is nothing to return.
    if (!allocator) return;
    references.deallocate();
}

bool BridgeUpdateDesc::resize_references(uint32_t size) {
    return allocator && references.resize(size);
}

}  // namespace qel
