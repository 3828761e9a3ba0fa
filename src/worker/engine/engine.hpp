// Inside the worker: the primitives themselves, on libcurl and libarchive. Only the worker
// program (and tests of these primitives) link this; the agent reaches them through
// worker/client/worker_run.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "worker/protocol/http.hpp"
#include "worker/protocol/unpack.hpp"

namespace korvane {

// Once at start-up, before any other thread exists.
void httpEngineInit();

// One HTTP exchange in this process, with the request's callbacks called as it goes.
HttpResult performHttpHere(const HttpRequest& request);

// unpackArchive's work, in this process.
MaybeError unpackArchiveHere(int archiveFd, std::string_view fileName, int rootFd, const UnpackRules& rules = {});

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
