#pragma once
// A started asset database (with its string cache) for tests of processing code
// that acquires assets or runs as asset steps.
#include <gtest/gtest.h>

#include "asset_db/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qel::test {

class AssetDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        Singleton<StringCache>::create(memory_globals::system_allocator());
        Singleton<AssetDB>::create(memory_globals::system_allocator());
        db().startup();
    }
    void TearDown() override {
        db().shutdown();
        Singleton<AssetDB>::destroy();
        Singleton<StringCache>::destroy();
    }
    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
};

}  // namespace qel::test
