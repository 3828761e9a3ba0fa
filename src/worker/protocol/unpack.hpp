// The worker's unpack operation as both ends see it: the archive formats, and the one rule that
// picks a format from the archive's file name.
#pragma once

#include <optional>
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

// The format named by the end of a file name, compared with case; absent for a single
// compressed file (".gz" and the like) and for anything not recognised.
std::optional<ArchiveFormat> archiveFormatFor(std::string_view fileName);

}  // namespace korvane
