// The worker's protocol, for both its ends. The worker: a short-lived child that does the agent's
// heavy and risky primitives (an HTTP exchange, unpacking an archive) so that the resident agent
// never maps libcurl or libarchive, and a crash, a hang or a memory bomb in their code ends the
// worker, not the agent. The agent keeps every decision, text, log line and result; the worker only
// does what it is told and reports what happened.
//
// The interface, version 1:
//
//   korvane-worker --protocol=1 OPERATION [--max-memory=BYTES] [--max-file=BYTES] [--max-cpu=SECONDS]
//
//   fd 0    frames from the agent (a socket)       fd 1    frames to the agent (a pipe)
//   fd 2    the agent's standard error (diagnostics only)
//   fd 3..  descriptors the operation names, in order
//
// The environment is empty (sanitizer options aside). The limits apply to the worker itself
// (address space, size of any file it writes, CPU time; no core file); a worker that exceeds one
// dies by its signal or fails its allocation. A worker that ends without a result frame failed:
// "worker: signal: killed", "worker: exit status 70".
//
// A frame is one type byte (FrameType), the payload's length as 4 bytes (big-endian) and the payload, at
// most kWorkerMaxFrameBytes. Records ('Q', 'H', 'R') are field lists (WorkerFields): byte-exact
// texts, so a header or a path holding any byte arrives as it was sent. Unknown fields are
// ignored; a missing one reads as empty or 0.
//
//   http    HTTP exchanges, one after the other, until the agent closes its end; fd 3, when
//           given, receives the response body.
//           agent:  'Q' the request (method, url, requestTarget, header (one per header),
//                   unixSocketPath, proxy, caPem, certPem, keyPem, caFile, caDir, verify,
//                   connectTimeoutSeconds, stallSeconds, keepAliveSeconds, http2OverTls,
//                   acceptGzip, bodyToFd), then 'B' frames holding the request body, then 'E'.
//           worker: 'H' the final response head (status, reason, location, contentType,
//                   contentLength), then waits for the agent's 'G' (go on) or 'S' (stop here);
//                   'D' body bytes as they arrive (only without fd 3);
//                   'R' the result (the head's fields as far as one arrived; failure: none,
//                   connect, permission, transfer, aborted or other; error; osErrno; bodyErrno,
//                   the errno of a failed write to fd 3), always last.
//           A request may carry a TLS client key (keyPem, for a Docker daemon over TLS): it
//           travels only on this pipe, never in the worker's arguments or environment.
//   unpack  unpacks the archive on fd 3 (read from its start) into the directory on fd 4; the
//           directory's file system is synced (syncfs) before the result is sent, so what the
//           result reports is on the disk.
//           agent:  'Q' (fileName, which picks the format; within, the one top-level directory
//                   every entry must lie below, empty for any; undo, "1" to remove what a failed
//                   unpack created).
//           worker: 'R' (error, absent on success), always last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace korvane {

inline constexpr int kWorkerProtocolVersion = 1;
// Bounds what either side buffers for one frame; larger data travels in several frames.
inline constexpr size_t kWorkerMaxFrameBytes = size_t{1} << 20;

// The frame kinds and the byte each travels as.
enum class FrameType : char {
    EndOfStream = 0,  // not sent: what readFrame gives at a clean end of the stream
    Request = 'Q',    // agent: the operation's request record
    Body = 'B',       // agent: request body bytes
    End = 'E',        // agent: the end of the request body
    Head = 'H',       // worker: the final response head
    GoOn = 'G',       // agent: go on with the body
    Stop = 'S',       // agent: stop after the head
    Data = 'D',       // worker: response body bytes
    Result = 'R',     // worker: the result record, always last
};

struct WorkerFrame {
    FrameType type = FrameType::EndOfStream;
    std::string payload;
};

// A record: named byte strings, a name given more than once holding a list. Encoded as, for each
// field, the name's length (1 byte), the name, the value's length (4 bytes, big-endian) and the
// value. Numbers are decimal text, flags "1" or "0".
class WorkerFields {
public:
    void add(std::string_view name, std::string_view value);
    void add(std::string_view name, long long value) { add(name, std::to_string(value)); }
    const std::string& encoded() const { return encoded_; }

    static Expected<WorkerFields> decode(std::string_view payload);
    // The first value of name; empty when absent.
    std::string text(std::string_view name) const;
    // The first value of name as a number; 0 when absent or not a number.
    long long number(std::string_view name) const;
    bool flag(std::string_view name) const { return text(name) == "1"; }
    bool has(std::string_view name) const;
    std::vector<std::string> all(std::string_view name) const;

private:
    std::string encoded_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Frame I/O on a descriptor, for both sides. readFrame gives EndOfStream at a clean end of stream.
MaybeError writeFrame(int fd, FrameType type, std::string_view payload);
Expected<WorkerFrame> readFrame(int fd);

}  // namespace korvane
