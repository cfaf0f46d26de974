#pragma once
// Names under which textures stored inside a package are registered with the
// asset database: package path + "_embed_" + path inside the package, every
// "/" turned into "_". An "_" already in either path is doubled first, so two
// different entries ("a/b_c.png", "a_b/c.png") never share a name.
#include <string>

namespace qel::usd {

// "/d/p.usdz[textures/a.png]" -> ("/d/p.usdz", "textures/a.png"); false when
// the path does not name an entry of a package.
bool split_package_relative_path(const std::string& path, std::string& package, std::string& inner);

// The registration name of a package entry; empty for a path that is not package-relative.
std::string package_texture_name(const std::string& packageRelativePath);

}  // namespace qel::usd
