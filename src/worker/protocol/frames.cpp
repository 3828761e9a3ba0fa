/*
 * Moves typed, length-prefixed frames over a descriptor and packs named byte strings into the
 * records that travel as their payload. A sender fills WorkerFields with add and hands its encoded
 * bytes to writeFrame; a receiver passes the payload from readFrame to decode and looks fields up
 * by name. Nothing is kept between calls, so after a failed read the stream may stand in the
 * middle of a frame.
 */
#include "worker/protocol/frames.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "common/text.hpp"

namespace korvane {
namespace {

// A peer that is gone is an error here, never SIGPIPE, whatever the process does with that
// signal: the agent's channel to its worker is a socket for this; a pipe (the worker's own end,
// tests) is written plainly.
ssize_t sendNoSignal(int fd, std::string_view data) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // ENOTSOCK means nothing was sent, so the whole buffer can go out again. MSG_NOSIGNAL does not
    // cover write: on a pipe it is the worker's ignoring of SIGPIPE that turns a closed reader
    // into an error.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    return n;
}

// Loops because one read may return less than asked. An end before the first byte only sets sawEnd
// and leaves the judgement to the caller; an end after 2 of 5 bytes is an error. sawEnd is not
// cleared here, so it must come in false.
MaybeError readExactly(int fd, char* data, size_t size, bool& sawEnd) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            if (done == 0) {
                sawEnd = true;
                return std::nullopt;
            }
            return Error{"frame cut short"};
        }
        if (errno != EINTR) return Error{"read: " + errnoText(errno)};
    }
    return std::nullopt;
}

}  // namespace

// Extends the wire form and the lookup list together. A name must fit its one length byte (at most
// 255), or the bytes after it would be misread.
void WorkerFields::add(std::string_view name, std::string_view value) {
    const auto size = static_cast<uint32_t>(value.size());
    encoded_ += static_cast<char>(name.size());
    encoded_ += name;
    for (int shift : {24, 16, 8, 0}) encoded_ += static_cast<char>(size >> shift);
    encoded_ += value;
    fields_.emplace_back(name, value);
}

Expected<WorkerFields> WorkerFields::decode(std::string_view payload) {
    WorkerFields fields;
    while (!payload.empty()) {
        const size_t nameSize = static_cast<unsigned char>(payload[0]);
        // Covers everything before the value: for url=ab that is 1 + 3 + 4 = 8 bytes, and the
        // value's 2 are checked separately once its length is known.
        if (payload.size() < 1 + nameSize + 4) return Error{"record cut short"};
        std::string_view name = payload.substr(1, nameSize);
        size_t valueSize = 0;
        for (size_t i = 0; i < 4; ++i) valueSize = (valueSize << 8) | static_cast<unsigned char>(payload[1 + nameSize + i]);
        payload.remove_prefix(1 + nameSize + 4);
        if (payload.size() < valueSize) return Error{"record cut short"};
        fields.add(name, payload.substr(0, valueSize));
        payload.remove_prefix(valueSize);
    }
    return fields;
}

std::string WorkerFields::text(std::string_view name) const {
    for (const auto& [key, value] : fields_)
        if (key == name) return value;
    return {};
}

long long WorkerFields::number(std::string_view name) const {
    const std::string value = text(name);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an older error would otherwise turn
    // a good number into 0.
    errno = 0;
    long long number = std::strtoll(value.c_str(), &end, 10);
    return value.empty() || *end != '\0' || errno != 0 ? 0 : number;
}

bool WorkerFields::has(std::string_view name) const {
    for (const auto& field : fields_)
        if (field.first == name) return true;
    return false;
}

std::vector<std::string> WorkerFields::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : fields_)
        if (key == name) values.push_back(value);
    return values;
}

MaybeError writeFrame(int fd, FrameType type, std::string_view payload) {
    if (payload.size() > kWorkerMaxFrameBytes) return Error{"frame of " + std::to_string(payload.size()) + " bytes"};
    const auto size = static_cast<uint32_t>(payload.size());
    const std::array<char, 5> head{static_cast<char>(type), static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                   static_cast<char>(size >> 8), static_cast<char>(size)};
    for (std::string_view part : {std::string_view(head.data(), head.size()), payload}) {
        while (!part.empty()) {
            ssize_t n = sendNoSignal(fd, part);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error{"write: " + errnoText(errno)};
            }
            part.remove_prefix(static_cast<size_t>(n));
        }
    }
    return std::nullopt;
}

Expected<WorkerFrame> readFrame(int fd) {
    std::array<unsigned char, 5> head{};
    bool sawEnd = false;
    if (auto err = readExactly(fd, reinterpret_cast<char*>(head.data()), head.size(), sawEnd)) return *err;
    if (sawEnd) return WorkerFrame{};
    const size_t size = (size_t{head[1]} << 24) | (size_t{head[2]} << 16) | (size_t{head[3]} << 8) | head[4];
    // Type 0 is EndOfStream, so accepting it would make a received frame look like a clean end.
    if (head[0] == 0) return Error{"frame of type 0"};
    if (size > kWorkerMaxFrameBytes)
        return Error{"frame of " + std::to_string(size) + " bytes, over the bound of " +
                     std::to_string(kWorkerMaxFrameBytes)};
    WorkerFrame frame{static_cast<FrameType>(head[0]), std::string(size, '\0')};
    bool endInPayload = false;
    if (auto err = readExactly(fd, frame.payload.data(), size, endInPayload)) return *err;
    // The head has promised a payload, so an end that readExactly reports as clean is a cut here.
    if (endInPayload && size > 0) return Error{"frame cut short"};
    return frame;
}

}  // namespace korvane
