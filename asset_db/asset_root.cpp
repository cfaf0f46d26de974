#include "asset_db/asset_root.h"

#include <unistd.h>

#include <cstring>

#include "asset_db/asset_db.h"
#include "asset_db/path_utils.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/system_allocator.h"

namespace qel {
namespace {

constexpr const char* kTag = "ASSETDB";

// The innermost scope that set a root; nested scopes that found one set leave it.
const String* gRoot = nullptr;

void to_forward_slashes(String& s) {
    char* c = s.mChars.mData;
    for (uint32_t i = 0; i < s.length(); ++i) {
        if (c[i] == '\\') c[i] = '/';
    }
}

// Absolute, normalised form of a path for comparisons.
void absolute_form(const char* path, String& out) {
    out.assign("");
    if (path && path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd))) out.append(cwd);
        out.append("/");
    }
    out.append(path ? path : "");
    to_forward_slashes(out);
    normalize_path(out);
}

}  // namespace

const char* current_asset_root() { return gRoot ? gRoot->c_str() : ""; }

AssetRootScope::AssetRootScope(const char* root) : mRoot(memory_globals::system_allocator()) {
    if (gRoot) return;
    mRoot.assign(root ? root : "");
    to_forward_slashes(mRoot);
    normalize_path(mRoot);
    gRoot = &mRoot;
    mOwns = true;
}

AssetRootScope::~AssetRootScope() {
    if (mOwns) gRoot = nullptr;
}

bool is_path_inside(const char* folder, const char* path) {
    SystemAllocator heap;
    String f(&heap), p(&heap);
    absolute_form(folder, f);
    absolute_form(path, p);
    if (std::strcmp(f.c_str(), p.c_str()) == 0) return true;
    return relative_path_prefix(f.c_str(), p.c_str()) != 0xFFFFFFFFu;
}

String path_directory(const char* path, Allocator* allocator) {
    String out(allocator);
    if (!path) return out;
    int64_t end = static_cast<int64_t>(std::strlen(path));
    // Drop the last component, then the separators before it.
    while (end > 0 && !is_path_separator(path[end - 1])) --end;
    while (end > 1 && is_path_separator(path[end - 1])) --end;
    if (end == 1 && is_path_separator(path[0])) {
        out.assign("/");
        return out;
    }
    if (end > 0 && !is_path_separator(path[end - 1])) out = String(allocator, path, static_cast<uint32_t>(end));
    return out;
}

bool resolve_asset_path(const char* path, const char* baseDir, String& out) {
    const char* name = path ? path : "";
    String joined(out.allocator());
    String limit(out.allocator());
    if (is_internal_uri(name)) {
        AssetDB* db = Singleton<AssetDB>::get();
        limit.assign(db ? db->root_path() : "");
        joined.assign(limit);
        joined.append("/");
        joined.append(name + kInternalUriPrefixLength);
        if (limit.empty()) {
            QEL_LOG_WARNING(kTag, "Refused path %s: no resources directory is set.", name);
            out.assign("");
            return false;
        }
    } else {
        String named(out.allocator(), name);
        to_forward_slashes(named);
        if (is_relative_path(named.c_str())) {
            joined.assign(baseDir ? baseDir : "");
            if (!joined.empty()) joined.append("/");
        }
        joined.append(named.c_str());
        limit.assign(gRoot ? gRoot->c_str() : (baseDir ? baseDir : ""));
    }
    to_forward_slashes(joined);
    normalize_path(joined);
    if (!is_path_inside(limit.empty() ? "." : limit.c_str(), joined.c_str())) {
        QEL_LOG_WARNING(kTag, "Refused path %s (named in %s): it leaves the asset root %s.", name,
                        baseDir && *baseDir ? baseDir : ".", limit.empty() ? "." : limit.c_str());
        out.assign("");
        return false;
    }
    out.assign(joined);
    return true;
}

bool check_asset_path(const char* path, const char* baseDir) {
    const char* limit = gRoot ? gRoot->c_str() : (baseDir && *baseDir ? baseDir : ".");
    if (is_path_inside(limit, path)) return true;
    QEL_LOG_WARNING(kTag, "Refused path %s: it leaves the asset root %s.", path ? path : "", limit);
    return false;
}

}  // namespace qel
