#pragma once
// Scratch GPU buffers and render textures keyed by the hash of their
// description, 16 slots per description. A resource is made the first time its
// slot is handed out and kept for reuse: after the first frame an acquire is a
// hash, a lookup and a bit scan, and nothing is allocated. A resource nobody
// asked for during kTransientIdleFrames frames is destroyed, and so is every
// resource not handed out when a scene goes, so descriptions of earlier scene
// sizes do not pile up.
#include <cstdint>

#include "core/allocator.h"
#include "core/hash_map.h"
#include "gpu/gpu_types.h"

namespace qel {

inline constexpr uint32_t kTransientSlots = 16;
// Frames (end_frame calls) a pooled resource may sit unused before it is destroyed.
inline constexpr uint32_t kTransientIdleFrames = 64;

enum class ETransientKind : uint16_t { RenderTexture = 0, Buffer = 1, Unset = 2 };

struct TransientEntry {
    ETransientKind kind = ETransientKind::Unset;
    uint16_t inUse = 0;  // bit i: slot i handed out
    void* resources[kTransientSlots] = {};
    uint32_t lastUsed[kTransientSlots] = {};  // frame of the slot's last hand-out
};

struct TransientHandle {
    uint64_t key = 0xFFFFFFFFFFFFFFFFull;
    void* resource = nullptr;  // GraphicsBuffer* or RenderTexture*, by the kind asked for
    uint8_t slot = 255;

    bool valid() const { return resource != nullptr && slot != 255; }
    GraphicsBuffer* buffer() const { return static_cast<GraphicsBuffer*>(resource); }
    RenderTexture* render_texture() const { return static_cast<RenderTexture*>(resource); }
};

class TransientPool {
public:
    explicit TransientPool(Allocator* allocator);
    ~TransientPool() = default;  // the owner calls shutdown first
    TransientPool(const TransientPool&) = delete;
    TransientPool& operator=(const TransientPool&) = delete;

    void init(VulkanDevice* device, uint32_t width, uint32_t height);
    TransientHandle acquire_buffer(uint32_t size, uint32_t stride, uint32_t flags, uint32_t type);
    // ceil(width / divisor) x ceil(height / divisor); a divisor of 0 counts as 1.
    TransientHandle acquire_render_texture(uint16_t dimension, uint8_t samples, uint8_t flags, uint32_t format,
                                           uint32_t divisor);
    // Frees the handle's slot (the resource stays pooled) and invalidates the handle.
    void release(TransientHandle& handle);
    // Destroys every pooled resource; later requests make them at the new size.
    void resize(uint32_t width, uint32_t height);
    void shutdown();
    // Starts a frame: resources idle for more than kTransientIdleFrames frames
    // are destroyed, and descriptions left without any are forgotten. Touches
    // no heap unless something is destroyed.
    void begin_frame();
    // Destroys every resource not handed out and forgets the descriptions
    // left without any (a scene went; its sizes may never come back).
    void release_unused();

    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    uint32_t entry_count() const { return mEntries.size(); }
    // Pooled resources that exist, handed out or not.
    uint32_t resource_count() const;
    const TransientEntry* find_entry(uint64_t key) const;
    Allocator* allocator() const { return mAllocator; }

    static uint64_t buffer_key(uint32_t size, uint32_t stride, uint32_t type, uint32_t flags);
    static uint64_t render_texture_key(uint32_t format, uint16_t dimension, uint8_t flags, uint8_t samples,
                                       uint32_t divisor);

private:
    TransientHandle acquire(uint64_t key, ETransientKind kind, const void* description);
    void destroy_resources();
    void destroy_slot(TransientEntry& entry, uint32_t slot);
    // Drops descriptions without resources or slots in use.
    void forget_empty_entries();

    Allocator* mAllocator;
    VulkanDevice* mDevice = nullptr;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mFrame = 0;
    HashMap<uint64_t, TransientEntry> mEntries;
};

// Holds one pooled resource for a scope and gives it back on every way out, so
// a pass that bails out early cannot leave its targets marked in use.
class ScopedTransient {
public:
    ScopedTransient() = default;
    ScopedTransient(TransientPool& pool, TransientHandle handle) : mPool(&pool), mHandle(handle) {}
    ~ScopedTransient() { reset(); }
    ScopedTransient(const ScopedTransient&) = delete;
    ScopedTransient& operator=(const ScopedTransient&) = delete;
    ScopedTransient(ScopedTransient&& other) noexcept : mPool(other.mPool), mHandle(other.mHandle) {
        other.mHandle = TransientHandle{};
    }
    ScopedTransient& operator=(ScopedTransient&& other) noexcept {
        if (this != &other) {
            reset();
            mPool = other.mPool;
            mHandle = other.mHandle;
            other.mHandle = TransientHandle{};
        }
        return *this;
    }

    // Gives the resource back now.
    void reset() {
        if (mPool && mHandle.valid()) mPool->release(mHandle);
        mHandle = TransientHandle{};
    }
    bool valid() const { return mHandle.valid(); }
    const TransientHandle& handle() const { return mHandle; }
    GraphicsBuffer* buffer() const { return mHandle.buffer(); }
    RenderTexture* render_texture() const { return mHandle.render_texture(); }

private:
    TransientPool* mPool = nullptr;
    TransientHandle mHandle;
};

inline ScopedTransient acquire_scoped_buffer(TransientPool& pool, uint32_t size, uint32_t stride, uint32_t flags,
                                             uint32_t type) {
    return ScopedTransient(pool, pool.acquire_buffer(size, stride, flags, type));
}

inline ScopedTransient acquire_scoped_render_texture(TransientPool& pool, uint16_t dimension, uint8_t samples,
                                                     uint8_t flags, uint32_t format, uint32_t divisor) {
    return ScopedTransient(pool, pool.acquire_render_texture(dimension, samples, flags, format, divisor));
}

}  // namespace qel
