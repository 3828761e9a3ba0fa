// The Snappy framing decoder that unpacks ".tar.sz" archives, reading from a descriptor as it
// does in an installation. Damaged streams are refused, never overrun; what a stream decodes to,
// framed again, decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include <snappy.h>

#include "common/paths.hpp"
#include "fuzz_support.hpp"
#include "worker/engine/engine.hpp"

using namespace korvane;
using korvane::fuzz::require;

namespace {

constexpr size_t kMaxDecoded = 8 << 20;  // beyond this an input only costs time

UniqueFd streamOf(std::string_view bytes) {
    UniqueFd fd(::memfd_create("snappy-stream", MFD_CLOEXEC));
    require(fd.valid(), "memfd_create");
    for (std::string_view rest = bytes; !rest.empty();) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        require(n > 0, "write to memfd");
        rest.remove_prefix(static_cast<size_t>(n));
    }
    require(::lseek(fd.get(), 0, SEEK_SET) == 0, "lseek");
    return fd;
}

// Everything the stream decodes to, or the error that stopped it.
Expected<std::string> decodeAll(std::string_view stream) {
    UniqueFd fd = streamOf(stream);
    SnappyFrameDecoder decoder(fd.get());
    std::string out;
    for (;;) {
        auto piece = decoder.next();
        if (!piece) return piece.error();
        if (piece->empty()) return out;
        require(piece->size() <= 65536, "a chunk decodes to at most 64 KiB");
        out.append(*piece);
        if (out.size() > kMaxDecoded) return Error{"too long for fuzzing"};
    }
}

void putChunk(std::string& out, unsigned char type, std::string_view body) {
    const auto length = static_cast<uint32_t>(body.size());
    out += static_cast<char>(type);
    out += static_cast<char>(length & 0xff);
    out += static_cast<char>(length >> 8 & 0xff);
    out += static_cast<char>(length >> 16 & 0xff);
    out.append(body);
}

// The framing format as a writer makes it: identifier, then 64 KiB blocks, each compressed,
// or stored when compression does not help, with the masked CRC-32C of the plain block.
std::string frame(std::string_view data) {
    std::string out;
    putChunk(out, 0xff, "sNaPpY");
    for (size_t at = 0; at < data.size(); at += 65536) {
        std::string_view block = data.substr(at, 65536);
        std::string compressed;
        snappy::Compress(block.data(), block.size(), &compressed);
        const uint32_t crc = maskedCrc32c(block);
        std::string body;
        for (int shift = 0; shift < 32; shift += 8) body += static_cast<char>(crc >> shift & 0xff);
        const bool stored = compressed.size() >= block.size();
        body.append(stored ? block : std::string_view(compressed));
        putChunk(out, stored ? 0x01 : 0x00, body);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    auto decoded = decodeAll(stream);
    if (!decoded) {
        const std::string& why = decoded.error().message;
        require(why.starts_with("snappy: ") || why == "too long for fuzzing", "a refused stream says why", why);
        return 0;
    }
    auto again = decodeAll(frame(*decoded));
    require(again.ok() && *again == *decoded, "a decoded stream framed again decodes the same");
    return 0;
}
