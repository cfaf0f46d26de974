/*
 * Pools render textures and GPU buffers so that passes can borrow them per frame without creating
 * them each time. Each request is reduced to a hash of its packed description, and the entry under
 * that key holds up to sixteen slots: a 16-bit in-use mask, a resource per slot, and the frame
 * each slot was last handed out. acquire() takes the lowest free slot and creates its resource on
 * first use; release() only clears the slot's bit, so the resource stays for the next request with
 * the same description. begin_frame() destroys free slots idle for kTransientIdleFrames and drops
 * entries left empty. Render texture sizes come from the width and height given to init() or
 * resize(), which is why resize() destroys every resource.
 */
#include "render/transient_pool.h"

#include <cstring>

#include "core/hash.h"
#include "core/log.h"
#include "gpu/graphics_api.h"

namespace qel {
namespace {

constexpr uint64_t kKeySeed = 666;

// Packed with no padding, so hashing its raw bytes gives the same key for the same fields; the
// static_assert checks this.
struct BufferDescription {
    uint32_t size, stride, type, flags;
};
struct RenderTextureDescription {
    uint32_t format;
    uint16_t dimension;
    uint8_t flags;
    uint8_t samples;
    uint32_t divisor;
};
static_assert(sizeof(BufferDescription) == 16 && sizeof(RenderTextureDescription) == 12);

// Rounds up in 64 bits so that value + divisor cannot wrap: 1081 / 2 gives 541, not 540.
uint32_t divide_up(uint32_t value, uint32_t divisor) {
    return static_cast<uint32_t>((static_cast<uint64_t>(value) + divisor - 1) / divisor);
}

}  // namespace

TransientPool::TransientPool(Allocator* allocator) : mAllocator(allocator), mEntries(allocator) {}

void TransientPool::init(VulkanDevice* device, uint32_t width, uint32_t height) {
    mDevice = device;
    mWidth = width;
    mHeight = height;
}

// Hashes the fields in the order size, stride, type, flags, the same order acquire_buffer uses to
// build its description.
uint64_t TransientPool::buffer_key(uint32_t size, uint32_t stride, uint32_t type, uint32_t flags) {
    const BufferDescription d = {size, stride, type, flags};
    return murmur_hash64a(&d, sizeof(d), kKeySeed);
}

uint64_t TransientPool::render_texture_key(uint32_t format, uint16_t dimension, uint8_t flags, uint8_t samples,
                                           uint32_t divisor) {
    RenderTextureDescription d;
    // Zeroing first keeps any unset byte from changing the hash.
    std::memset(&d, 0, sizeof(d));
    d.format = format;
    d.dimension = dimension;
    d.flags = flags;
    d.samples = samples;
    // Divisor 0 is read as 1, so both requests share one key and one full-size texture.
    d.divisor = divisor == 0 ? 1 : divisor;
    return murmur_hash64a(&d, sizeof(d), kKeySeed);
}

TransientHandle TransientPool::acquire_buffer(uint32_t size, uint32_t stride, uint32_t flags, uint32_t type) {
    const BufferDescription d = {size, stride, type, flags};
    return acquire(buffer_key(size, stride, type, flags), ETransientKind::Buffer, &d);
}

TransientHandle TransientPool::acquire_render_texture(uint16_t dimension, uint8_t samples, uint8_t flags,
                                                      uint32_t format, uint32_t divisor) {
    // The same divisor rule as the key, so the texture that is made matches the key it is stored
    // under.
    const RenderTextureDescription d = {format, dimension, flags, samples, divisor == 0 ? 1u : divisor};
    return acquire(render_texture_key(format, dimension, flags, samples, divisor), ETransientKind::RenderTexture,
                   &d);
}

TransientHandle TransientPool::acquire(uint64_t key, ETransientKind kind, const void* description) {
    // A slot the map could not keep would hold a resource no release finds.
    TransientEntry* found = mEntries.find_or_insert(key);
    if (!found) {
        QEL_LOG(LOG_ERROR, "TransientPool", "Out of memory: no room for the entry of a pooled resource.");
        return TransientHandle();
    }
    TransientEntry& entry = *found;
    // A fresh entry takes the kind of its first request.
    if (entry.kind == ETransientKind::Unset) entry.kind = kind;
    if (entry.kind != kind) {
        // The entry keeps its first kind: a resource of the other kind must
        // never reach a caller that would use it as its own.
        QEL_ASSERT_MSG("TransientPool: Hash collision.");
        return TransientHandle();
    }
    // All sixteen bits set means every slot is out.
    if (entry.inUse == 0xFFFFu) {
        QEL_LOG(LOG_ERROR, "TransientPool", "Pool is out of render texture of a given type.");
        return TransientHandle();
    }
    // Lowest clear bit of the mask: with inUse 0b0111 the inverse ends in 1000, so slot 3.
    const uint32_t slot = static_cast<uint32_t>(__builtin_ctz(~static_cast<uint32_t>(entry.inUse)));
    // A free slot that still holds a resource is reused as it is; only an empty slot creates one.
    if (!entry.resources[slot]) {
        if (kind == ETransientKind::Buffer) {
            const auto* d = static_cast<const BufferDescription*>(description);
            entry.resources[slot] = backend::create_graphics_buffer(
                mDevice, d->size, d->stride, static_cast<EGraphicsBufferType>(d->type),
                static_cast<EGraphicsBufferFlags>(d->flags), "Temp Buffer");
        } else {
            const auto* d = static_cast<const RenderTextureDescription*>(description);
            const float4 clear(0.0f, 0.0f, 0.0f, 1.0f);
            entry.resources[slot] = backend::create_render_texture(
                mDevice, static_cast<ETextureDimension>(d->dimension), divide_up(mWidth, d->divisor),
                divide_up(mHeight, d->divisor), 1, 1, static_cast<ESampleCount>(d->samples),
                static_cast<ETextureFlags>(d->flags), static_cast<ETextureFormat>(d->format), &clear, "Temp RT");
        }
        // The slot is taken only once its resource exists: a failed creation
        // hands out nothing, so nothing is left to give back.
        if (!entry.resources[slot]) {
            QEL_LOG(LOG_ERROR, "TransientPool", "Failed to create a pooled resource.");
            return TransientHandle();
        }
    }
    entry.inUse = static_cast<uint16_t>(entry.inUse | (1u << slot));
    // Stamps the current frame, which begin_frame measures idleness against.
    entry.lastUsed[slot] = mFrame;
    TransientHandle handle;
    handle.key = key;
    handle.resource = entry.resources[slot];
    handle.slot = static_cast<uint8_t>(slot);
    return handle;
}

void TransientPool::release(TransientHandle& handle) {
    // An unknown key (the invalid handle included) adds no entry: a made-up
    // entry would later read as a collision with the kind actually asked for.
    auto it = mEntries.find(handle.key);
    // A handle with slot 255 marks no slot and leaves the mask untouched.
    if (it != mEntries.end() && handle.slot != 255)
        it->value.inUse = static_cast<uint16_t>(it->value.inUse & ~(1u << (handle.slot % 32)));
    // The caller's handle is reset, so releasing it again finds no entry.
    handle = TransientHandle();
}

void TransientPool::destroy_slot(TransientEntry& entry, uint32_t slot) {
    // A reference into the entry, so nulling it empties the slot itself.
    void*& resource = entry.resources[slot];
    if (!resource) return;
    if (entry.kind == ETransientKind::RenderTexture)
        backend::destroy_render_texture(static_cast<RenderTexture*>(resource));
    else
        backend::destroy_graphics_buffer(static_cast<GraphicsBuffer*>(resource));
    resource = nullptr;
}

void TransientPool::destroy_resources() {
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
        // Every slot is freed, including ones whose handles are still held; those handles'
        // resources are destroyed.
        it->value.inUse = 0;
        for (uint32_t s = 0; s < kTransientSlots; ++s) destroy_slot(it->value, s);
    }
}

void TransientPool::forget_empty_entries() {
    // Erasing moves entries, so keys are gathered first, a few at a time,
    // without touching the heap.
    constexpr uint32_t kBatch = 32;
    uint64_t keys[kBatch];
    for (;;) {
        uint32_t n = 0;
        for (auto it = mEntries.begin(); it != mEntries.end() && n < kBatch; ++it) {
            const TransientEntry& entry = it->value;
            bool empty = entry.inUse == 0;
            for (uint32_t s = 0; s < kTransientSlots && empty; ++s) empty = entry.resources[s] == nullptr;
            if (empty) keys[n++] = it->key;
        }
        // Erasing only after the scan keeps the iteration away from moved entries.
        for (uint32_t i = 0; i < n; ++i) mEntries.erase(keys[i]);
        // A full batch may have left empty entries uncounted, so the scan repeats until a batch
        // comes back short.
        if (n < kBatch) return;
    }
}

void TransientPool::begin_frame() {
    bool dropped = false;
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
        TransientEntry& entry = it->value;
        for (uint32_t s = 0; s < kTransientSlots; ++s) {
            // Only free slots that hold a resource can be dropped.
            if (!entry.resources[s] || (entry.inUse & (1u << s))) continue;
            // Unsigned age: with mFrame 10 and lastUsed 7 the slot has been idle 3 frames.
            if (mFrame - entry.lastUsed[s] < kTransientIdleFrames) continue;
            destroy_slot(entry, s);
            dropped = true;
        }
    }
    // Entries are scanned only when some slot was destroyed this frame.
    if (dropped) forget_empty_entries();
    ++mFrame;
}

void TransientPool::release_unused() {
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
        TransientEntry& entry = it->value;
        for (uint32_t s = 0; s < kTransientSlots; ++s)
            if (!(entry.inUse & (1u << s))) destroy_slot(entry, s);
    }
    forget_empty_entries();
}

uint32_t TransientPool::resource_count() const {
    uint32_t n = 0;
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
        for (const void* resource : it->value.resources) n += resource ? 1u : 0u;
    return n;
}

const TransientEntry* TransientPool::find_entry(uint64_t key) const {
    auto it = mEntries.find(key);
    return it == mEntries.end() ? nullptr : &it->value;
}

void TransientPool::resize(uint32_t width, uint32_t height) {
    // Every render texture was sized from the old dimensions, so all of them go; entries are kept,
    // and their slots are recreated on the next acquire.
    destroy_resources();
    mWidth = width;
    mHeight = height;
}

void TransientPool::shutdown() {
    destroy_resources();
    // After destroying the resources, the entries themselves are removed too.
    mEntries.clear();
}

}  // namespace qel
