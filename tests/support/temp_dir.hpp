// A directory of a test's own below the system's temporary directory.
#pragma once

#include <filesystem>
#include <string>

namespace korvane::test {

// Made as korvane-<tag>-XXXXXX (its canonical path) and removed with everything in it when the
// object goes, also where a test took its write permission away. path() is empty when the
// directory could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    bool made() const { return !path_.empty(); }

private:
    std::filesystem::path path_;
};

}  // namespace korvane::test
