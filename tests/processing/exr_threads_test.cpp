// An EXR decode starts no thread of its own: the batch load spreads textures
// over the pool, and threads made inside a decode would multiply with it.
// Every thread of this process is made through pthread_create, which this
// binary defines over the C library's to count them.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/memory_globals.h"
#include "image_fixtures.h"
#include "processing/image_decoder.h"

namespace {

std::atomic<uint64_t> gThreadsMade{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    gThreadsMade.fetch_add(1);
    return next(thread, attr, start, arg);
}

namespace qel {
namespace {

TEST(ExrThreads, ADecodeStartsNoThread) {
    // The count sees a thread that is made.
    uint64_t before = gThreadsMade.load();
    std::thread([] {}).join();
    ASSERT_EQ(gThreadsMade.load(), before + 1);

    // 256 rows make 16 ZIP chunks, enough for a thread each.
    std::vector<float> ramp(256 * 256);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 251) / 8.0f;
    const std::vector<uint8_t> file = test::make_exr(256, 256, {{"B", TINYEXR_PIXELTYPE_HALF, ramp},
                                                                {"G", TINYEXR_PIXELTYPE_HALF, ramp},
                                                                {"R", TINYEXR_PIXELTYPE_HALF, ramp}});
    TextureAsset texture(memory_globals::system_allocator());
    before = gThreadsMade.load();
    ASSERT_EQ(load_exr_from_memory(file.data(), file.size(), texture), EAssetResult::Success);
    EXPECT_EQ(gThreadsMade.load(), before);
    EXPECT_EQ(texture.width, 256u);
}

}  // namespace
}  // namespace qel
