#pragma once
// A fresh directory under /tmp for the files a test writes, removed with
// everything in it when the object goes (or earlier, through remove()).
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qel::test {

class TempDir {
public:
    // The directory is /tmp/<prefix>_XXXXXX; path stays empty when it could not be made.
    explicit TempDir(const std::string& prefix) {
        const std::string pattern = "/tmp/" + prefix + "_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data())) path = name.data();
    }
    ~TempDir() { remove(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool made() const { return !path.empty(); }

    // Removes the directory and its files; true when that worked (or there was nothing to remove).
    bool remove() {
        if (path.empty()) return true;
        const std::string command = "rm -rf '" + path + "'";
        path.clear();
        return std::system(command.c_str()) == 0;
    }

    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

}  // namespace qel::test
