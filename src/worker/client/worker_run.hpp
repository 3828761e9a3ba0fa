// The agent's side of the worker (worker/protocol/frames.hpp): where the program is, its limits,
// the bound on workers running at once, and one run of one operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/error.hpp"
#include "worker/protocol/frames.hpp"

namespace korvane {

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

    MaybeError send(FrameType type, std::string_view payload);
    // The next frame; EndOfStream once the worker closed its end. A broken frame is an error.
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
