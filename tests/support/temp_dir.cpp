#include "support/temp_dir.hpp"

#include <stdlib.h>

namespace korvane::test {

namespace fs = std::filesystem;

namespace {

// Gives back the owner's permissions on every directory below root, so that removing the tree
// does not stop at one a test made unwritable or unreadable.
void makeRemovable(const fs::path& root) {
    std::error_code ignored;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ignored), end;
         it != end; it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

}  // namespace

TempDir::TempDir(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("korvane-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    makeRemovable(path_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace korvane::test
