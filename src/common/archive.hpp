// Unpacking application archives below a directory, and the Snappy framing decoder.
//
// Extraction works only through descriptors: every entry is written relative to a descriptor of
// the target directory, each path component opened with O_NOFOLLOW, so the process never
// changes its working directory (other commands run at the same time) and no entry can reach
// outside the target: not by "..", not by an absolute path, not by a symbolic link stored
// earlier in the same archive, not by a hard link to a file elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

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

// Unpacks the archive read from archiveFd (a regular file, read from its start) into the
// directory rootFd. fileName picks the format. Directories are made 0755, files get their
// stored permission bits (0777 at most), symbolic and hard links are made as links. Nothing
// that exists is overwritten; the first entry that fails stops the unpack, and what was
// written before it stays.
MaybeError unpackArchive(int archiveFd, std::string_view fileName, int rootFd);

// CRC-32C (Castagnoli) and the masked form the Snappy framing format stores.
uint32_t crc32c(std::string_view data);
uint32_t maskedCrc32c(std::string_view data);

// Decodes a stream in the Snappy framing format read from a descriptor, one chunk at a time;
// every data chunk's checksum is verified.
class SnappyFrameDecoder {
public:
    explicit SnappyFrameDecoder(int fd) : fd_(fd) {}

    // The next piece of decoded data; an empty view at the end of the stream.
    Expected<std::string_view> next();

private:
    Expected<std::string_view> take(size_t count);
    MaybeError skip(size_t count);
    Expected<bool> fill(size_t wanted);

    int fd_;
    bool sawIdentifier_ = false;
    std::string input_;
    size_t inputPos_ = 0;
    std::string decoded_;
};

}  // namespace korvane
