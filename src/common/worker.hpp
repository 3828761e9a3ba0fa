// The worker: a short-lived child that does the agent's heavy and risky primitives (an HTTP
// exchange, unpacking an archive) so that the resident agent never maps libcurl or libarchive,
// and a crash, a hang or a memory bomb in their code ends the worker, not the agent. The agent
// keeps every decision, text, log line and result; the worker only does what it is told and
// reports what happened.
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
// A frame is one type byte, the payload's length as 4 bytes (big-endian) and the payload, at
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
//   unpack  unpacks the archive on fd 3 (read from its start) into the directory on fd 4.
//           agent:  'Q' (fileName, which picks the format).
//           worker: 'R' (error, absent on success), always last.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace korvane {

inline constexpr int kWorkerProtocolVersion = 1;
// Bounds what either side buffers for one frame; larger data travels in several frames.
inline constexpr size_t kWorkerMaxFrameBytes = size_t{1} << 20;

struct WorkerSettings {
    // The worker program. Empty: KORVANE_WORKER from the environment when set, else
    // korvane-worker beside the running program (a build tree), else
    // ../libexec/korvane/korvane-worker from its directory (the installed layout).
    std::string path;
    uint64_t maxMemoryBytes = uint64_t{512} << 20;  // address space
    uint64_t maxFileBytes = uint64_t{16} << 30;     // any one file it writes
    long unpackCpuSeconds = 600;                    // CPU time of one unpack
    // Workers running at once: each may take tens of MiB at its peak, and outside input decides
    // how many commands want one. A command past the bound waits for a free worker, up to
    // workerPatience, then fails.
    size_t maxRunning = 8;
    std::chrono::seconds workerPatience{1800};
};

// Set once at start-up, before any thread exists; until then the defaults above hold.
void setWorkerSettings(WorkerSettings settings);
const WorkerSettings& workerSettings();

struct WorkerFrame {
    char type = 0;  // 0 at the end of the stream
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

// Frame I/O on a descriptor, for both sides. readFrame gives type 0 at a clean end of stream.
MaybeError writeFrame(int fd, char type, std::string_view payload);
Expected<WorkerFrame> readFrame(int fd);

// One worker running one operation, driven by the calling thread. Destroying a run that was not
// finished kills the worker and waits for it.
class WorkerRun {
public:
    // Starts the worker once one of the maxRunning places is free; descriptors become its 3, 4,
    // ... limitCpu adds the CPU-time limit (unpacking: the time a download takes is its peer's,
    // not its own). Errors read "worker: ...": "worker: all 8 workers busy for 1800 s".
    static Expected<WorkerRun> start(std::string_view operation, const std::vector<int>& descriptors,
                                     bool limitCpu);
    WorkerRun(WorkerRun&& other) noexcept;
    WorkerRun& operator=(WorkerRun&&) = delete;
    WorkerRun(const WorkerRun&) = delete;
    ~WorkerRun();

    MaybeError send(char type, std::string_view payload);
    // The next frame; type 0 once the worker closed its end. A broken frame is an error.
    Expected<WorkerFrame> next();
    // Ends the worker at once (SIGKILL); finish() then reaps it.
    void kill();
    // Closes both pipes and waits for the worker. The error, when the worker did not end
    // well: "worker: signal: killed", "worker: exit status N".
    MaybeError finish();

    pid_t pid() const { return pid_; }

private:
    WorkerRun(pid_t pid, int toWorker, int fromWorker) : pid_(pid), toWorker_(toWorker), fromWorker_(fromWorker) {}
    void closePipes();

    pid_t pid_ = -1;  // while it runs, the run holds one of the maxRunning places
    int toWorker_ = -1;
    int fromWorker_ = -1;
};

}  // namespace korvane
