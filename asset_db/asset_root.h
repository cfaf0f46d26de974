#pragma once
// Paths that files name (scene references, model textures and buffers, URDF
// meshes, MTL maps) are resolved with POSIX rules against the file that names
// them and must stay inside the asset root of the scene being loaded; "internal:"
// names must stay inside the resources directory. What leaves is refused with a
// log line, so a file cannot make the engine read elsewhere on the machine.
#include <cstdint>

#include "core/string.h"

namespace qel {

// The folder that paths named by files may reach; "" while no load set one.
const char* current_asset_root();

// Sets the asset root for its lifetime unless one is set already: a nested load
// (a sub-scene, a mesh of a scene) keeps the root of the outermost one. A root
// that cannot be stored (out of memory) gets every path refused until it ends.
class AssetRootScope {
public:
    explicit AssetRootScope(const char* root);
    ~AssetRootScope();
    AssetRootScope(const AssetRootScope&) = delete;
    AssetRootScope& operator=(const AssetRootScope&) = delete;
    bool is_outermost() const { return mOwns; }

private:
    String mRoot;
    bool mOwns = false;
};

// Lexically (no file-system access, "." and ".." folded): true when `path` is
// `folder` or lies below it. Relative texts are taken against the working
// directory. False when the comparison could not get its memory.
bool is_path_inside(const char* folder, const char* path);

// The directory part of a path ("/" and "\\" both end a component), trailing
// separators dropped; "" when there is none, and when it could not be stored (logged).
String path_directory(const char* path, Allocator* allocator);

// Resolves `path` as named by a file whose folder is `baseDir`: backslashes read
// as '/', "internal:" names against the database's resources directory, relative
// paths joined to baseDir, the result normalised into `out`. Returns false, with
// a warning naming the path, when the result leaves the current asset root (the
// resources directory for "internal:"; baseDir itself when no root is set), and
// with an error when it runs out of memory. `out` is empty after a refusal.
bool resolve_asset_path(const char* path, const char* baseDir, String& out);

// For a path that a library already joined: true when `path` stays inside the
// current asset root (baseDir when no root is set), else false with a warning.
bool check_asset_path(const char* path, const char* baseDir);

}  // namespace qel
