/*
 * Turns a path like "/d/p.usdz[textures/a.png]" into a registration name: the bracketed entry is
 * split from its package, then both halves are flattened and joined by "_embed_".
 */
#include "importers/usd/usd_package_names.h"

namespace qel::usd {
namespace {

// Doubling "_" before mapping "/" to "_" keeps "a_b" (giving "a__b") apart from "a/b" (giving
// "a_b").
std::string flatten(const std::string& path) {
    std::string out;
    out.reserve(path.size() + 8);
    for (char c : path) {
        if (c == '_')
            out += "__";
        else
            out += c == '/' ? '_' : c;
    }
    return out;
}

}  // namespace

bool split_package_relative_path(const std::string& path, std::string& package, std::string& inner) {
    if (path.size() < 3 || path.back() != ']') return false;
    size_t open = path.find('[');
    // Rejects an empty package name ("[x]") and empty brackets ("p[]").
    if (open == std::string::npos || open == 0 || open + 2 > path.size() - 1) return false;
    package = path.substr(0, open);
    inner = path.substr(open + 1, path.size() - open - 2);
    return !inner.empty();
}

std::string package_texture_name(const std::string& packageRelativePath) {
    std::string package, inner;
    if (!split_package_relative_path(packageRelativePath, package, inner)) return std::string();
    return flatten(package) + "_embed_" + flatten(inner);
}

}  // namespace qel::usd
