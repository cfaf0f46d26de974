/*
 * Keeps paths named by asset files inside one root folder. AssetRootScope publishes its normalised
 * root through the file-level gRoot pointer, or sets gRootLost when it cannot store it; only the
 * outermost scope does either, and only it clears them. resolve_asset_path and check_asset_path
 * read that shared state and accept a path only when is_path_inside finds its absolute, normalised
 * form at or below the limit. Every refusal is logged and leaves the output empty.
 */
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
// Set while the scope that was to set the root could not store it: no path is let through.
bool gRootLost = false;

void to_forward_slashes(String& s) {
    char* c = s.mChars.mData;
    for (uint32_t i = 0; i < s.length(); ++i) {
        if (c[i] == '\\') c[i] = '/';
    }
}

// Absolute, normalised form of a path for comparisons; false when it could not be made.
bool absolute_form(const char* path, String& out) {
    out.clear();
    // Only paths not starting with '/' get the working directory in front, so both sides of a
    // comparison share one base.
    if (path && path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd)) && !out.append(cwd)) return false;
        if (!out.append("/")) return false;
    }
    if (!out.append(path ? path : "")) return false;
    to_forward_slashes(out);
    normalize_path(out);
    return true;
}

// A path that could not be put together is refused, never let through in part.
bool refuse_without_memory(const char* path, String& out) {
    QEL_LOG_ERROR(kTag, "Out of memory while resolving the path %s: refused.", path);
    out.clear();
    return false;
}

}  // namespace

const char* current_asset_root() { return gRoot ? gRoot->c_str() : ""; }

AssetRootScope::AssetRootScope(const char* root) : mRoot(memory_globals::system_allocator()) {
    // A nested scope, or one opened while the root is lost, leaves mOwns false, so its destructor
    // does nothing.
    if (gRoot || gRootLost) return;
    mOwns = true;
    if (!mRoot.assign(root ? root : "")) {
        // Without its root a file's paths could reach anywhere: they are all refused.
        QEL_LOG_ERROR(kTag, "Out of memory while setting the asset root %s: every path it names is refused.",
                      root ? root : "");
        gRootLost = true;
        return;
    }
    to_forward_slashes(mRoot);
    normalize_path(mRoot);
    // gRoot points into this scope's own member, so it is valid exactly as long as the owning
    // scope lives.
    gRoot = &mRoot;
}

AssetRootScope::~AssetRootScope() {
    if (!mOwns) return;
    gRoot = nullptr;
    gRootLost = false;
}

bool is_path_inside(const char* folder, const char* path) {
    SystemAllocator heap;
    String f(&heap), p(&heap);
    if (!absolute_form(folder, f) || !absolute_form(path, p)) {
        // Refusing is the safe answer.
        QEL_LOG_ERROR(kTag, "Out of memory while checking that %s lies inside %s: it is taken to leave it.",
                      path ? path : "", folder ? folder : "");
        return false;
    }
    // Equal forms count as inside; otherwise any result but 0xFFFFFFFFu from relative_path_prefix
    // counts as lying below the folder.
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
    // Traces: "a/b//c" drops "c" and then "//", giving "a/b"; "/x" stops at 1 on a separator and
    // gives "/"; "a/" gives "a"; "x" gives "".
    if (end == 1 && is_path_separator(path[0])) {
        if (!out.assign("/")) QEL_LOG_ERROR(kTag, "Out of memory while taking the directory of %s.", path);
        return out;
    }
    if (end > 0 && !is_path_separator(path[end - 1])) {
        const uint32_t length = static_cast<uint32_t>(end);
        if (char* tail = out.resize(length)) {
            std::memcpy(tail - length, path, length);
        } else {
            QEL_LOG_ERROR(kTag, "Out of memory while taking the directory of %s.", path);
        }
    }
    return out;
}

bool resolve_asset_path(const char* path, const char* baseDir, String& out) {
    const char* name = path ? path : "";
    // While the outermost scope could not store its root, every path is refused before any
    // joining.
    if (gRootLost) return refuse_without_memory(name, out);
    String joined(out.allocator());
    String limit(out.allocator());
    // An "internal:" name goes after the AssetDB resources directory, which is also the limit.
    // With no database or no directory the limit is empty, and the name is refused just after.
    if (is_internal_uri(name)) {
        AssetDB* db = Singleton<AssetDB>::get();
        if (!limit.assign(db ? db->root_path() : "") || !joined.assign(limit) || !joined.append("/") ||
            !joined.append(name + kInternalUriPrefixLength)) {
            return refuse_without_memory(name, out);
        }
        if (limit.empty()) {
            QEL_LOG_WARNING(kTag, "Refused path %s: no resources directory is set.", name);
            out.clear();
            return false;
        }
    } else {
        String named(out.allocator());
        if (!named.assign(name)) return refuse_without_memory(name, out);
        to_forward_slashes(named);
        // Absolute names stay as they are; relative ones go under baseDir, with no '/' added when
        // baseDir is empty.
        if (is_relative_path(named.c_str())) {
            if (!joined.assign(baseDir ? baseDir : "")) return refuse_without_memory(name, out);
            if (!joined.empty() && !joined.append("/")) return refuse_without_memory(name, out);
        }
        // The limit is the scope's root, else baseDir, so without a scope a file may reach only
        // its own folder and what lies below it.
        if (!joined.append(named.c_str()) || !limit.assign(gRoot ? gRoot->c_str() : (baseDir ? baseDir : ""))) {
            return refuse_without_memory(name, out);
        }
    }
    to_forward_slashes(joined);
    normalize_path(joined);
    // With root "/s" and baseDir "/s/scene", "../tex/a.png" normalises to "/s/tex/a.png" and is
    // accepted, while "../../etc/x" becomes "/etc/x" and is refused.
    if (!is_path_inside(limit.empty() ? "." : limit.c_str(), joined.c_str())) {
        QEL_LOG_WARNING(kTag, "Refused path %s (named in %s): it leaves the asset root %s.", name,
                        baseDir && *baseDir ? baseDir : ".", limit.empty() ? "." : limit.c_str());
        out.clear();
        return false;
    }
    // out is written only here, after every check, so a refusal never leaves part of a path in it.
    if (!out.assign(joined)) return refuse_without_memory(name, out);
    return true;
}

bool check_asset_path(const char* path, const char* baseDir) {
    if (gRootLost) {
        QEL_LOG_ERROR(kTag, "Refused path %s: the asset root could not be stored.", path ? path : "");
        return false;
    }
    // Unlike resolve_asset_path, an empty baseDir falls back to ".", and path is compared as
    // given, with relative texts taken against the working directory.
    const char* limit = gRoot ? gRoot->c_str() : (baseDir && *baseDir ? baseDir : ".");
    if (is_path_inside(limit, path)) return true;
    QEL_LOG_WARNING(kTag, "Refused path %s: it leaves the asset root %s.", path ? path : "", limit);
    return false;
}

}  // namespace qel
