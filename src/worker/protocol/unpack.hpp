// The worker's unpack operation as both ends see it: the archive formats, and the one rule that
// picks a format from the archive's file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

enum class ArchiveFormat {
    TarBzip2,
    TarGzip,
    TarLz4,
    TarSnappy,
    TarXz,
    Rar,
    Tar,
    Zip,
};

// What an unpack may do beyond the format's own rules.
struct UnpackRules {
    // When set, every entry must lie below this one directory of the target (its first path
    // component): an entry anywhere else fails the unpack before it writes anything.
    std::string within;
    // A failed unpack removes every file, link and directory it created, deepest first, so the
    // target is as it was; otherwise what was written before the failing entry stays.
    bool undoOnFailure = false;
    // When set (with `within`), what lies below `within` in the archive is written below this
    // directory of the target instead: an application's archive directory unpacked over the
    // installed application of another name.
    std::string writtenAs;
};

// The format named by the end of a file name, compared with case; absent for a single
// compressed file (".gz" and the like) and for anything not recognised.
std::optional<ArchiveFormat> archiveFormatFor(std::string_view fileName);

}  // namespace korvane
