/*
 * Picks an archive format by comparing the end of a file name with a fixed table that gives two
 * endings for each format.
 */
#include "worker/protocol/unpack.hpp"

#include <array>

namespace korvane {

std::optional<ArchiveFormat> archiveFormatFor(std::string_view name) {
    // A format with a single ending repeats it in both fields. An empty second ending would match
    // every name, since ends_with is true for an empty view.
    struct Ending {
        std::string_view first;
        std::string_view second;
        ArchiveFormat format;
    };
    // Tried in this order; the first that matches wins (".tar.gz" before ".tar").
    static constexpr std::array<Ending, 8> endings{{
        {".tar.bz2", ".tbz2", ArchiveFormat::TarBzip2},
        {".tar.gz", ".tgz", ArchiveFormat::TarGzip},
        {".tar.lz4", ".tlz4", ArchiveFormat::TarLz4},
        {".tar.sz", ".tsz", ArchiveFormat::TarSnappy},
        {".tar.xz", ".txz", ArchiveFormat::TarXz},
        {".rar", ".rar", ArchiveFormat::Rar},
        {".tar", ".tar", ArchiveFormat::Tar},
        {".zip", ".zip", ArchiveFormat::Zip},
    }};
    for (const Ending& ending : endings)
        if (name.ends_with(ending.first) || name.ends_with(ending.second)) return ending.format;
    return std::nullopt;
}

}  // namespace korvane
