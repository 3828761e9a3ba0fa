// The one process runner of the agent.
//
// A child gets: the argument vector as given (no shell unless argv names one), standard input
// from /dev/null, standard output on a pipe that is read to end of file, standard error either
// discarded or merged into that same pipe, default signal dispositions, an empty signal mask,
// and no descriptor of the agent beyond 0, 1 and 2. The caller's thread waits for the child;
// there is no time limit.
//
// Output is bounded: a run keeps the first bytes of its output up to the process-wide bound and
// a share of a budget that all runs draw from, reads the rest through (a child is never left
// blocked on a full pipe) and ends what it kept with a marker naming the bytes left out. A
// command's output lives on in its result until that is published, so the budget share goes
// with the result (ProcessResult::reservation) rather than ending when the run does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <spawn.h>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvane {

enum class StderrMode { Discard, Merge };

struct OutputBounds {
    size_t maxBytes = size_t{1} << 20;      // kept by one run
    size_t budgetBytes = size_t{64} << 20;  // held by all runs whose output is not yet sent (outputHeldCost)
};

// Set once at start-up, before any thread exists; until then the defaults above hold.
void setOutputBounds(const OutputBounds& bounds);

// Every run may keep this much however spent the budget is, so that a short answer (an exit
// status, a unit's main PID) still arrives whole while large outputs hold the budget. A
// thousand runs at once hold at most the budget plus what a thousand floors cost.
inline constexpr size_t kOutputFloorBytes = 4096;

// The text that ends a cut output: "\n[korvane: N bytes of output left out]".
std::string outputLeftOutMarker(uint64_t leftOut);

// A share of the output budget, given back when this is destroyed.
class OutputReservation {
public:
    OutputReservation() = default;
    OutputReservation(OutputReservation&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    OutputReservation& operator=(OutputReservation&& other) noexcept;
    OutputReservation(const OutputReservation&) = delete;
    OutputReservation& operator=(const OutputReservation&) = delete;
    ~OutputReservation() { release(); }

    // Takes up to `wanted` more bytes from the budget; returns how many it got.
    size_t grow(size_t wanted);
    size_t bytes() const { return bytes_; }

private:
    void release();
    size_t bytes_ = 0;
};

// What keeping these output bytes costs the budget until the command's result is published:
// each byte itself, its copy in the result, and its JSON text twice (the result's text and the
// MQTT packet made of it), at the JSON writer's widest for that byte (six for control bytes,
// <, > and &, and bytes from 0x80 up, which an invalid byte makes \ufffd). So the budget bounds
// the memory that held outputs take, not only the bytes they keep.
size_t outputHeldCost(std::string_view kept);

// Budget held at this moment by all reservations.
size_t outputBytesReserved();

struct ProcessRequest {
    std::vector<std::string> argv;       // argv[0] is looked up on PATH unless it holds a '/'
    StderrMode stderrMode = StderrMode::Discard;
    std::string workingDirectory;        // empty: the agent's own
};

struct ProcessResult {
    std::string output;  // standard output (and error when merged), byte for byte
    // Absent when the child exited with status 0. Otherwise "exit status N",
    // "signal: killed" (+ " (core dumped)"), or the reason it could not start.
    MaybeError error;
    bool started = false;
    // The budget share of output beyond the floor: keep it as long as the output (or what was
    // built from it) is held.
    OutputReservation reservation{};
};

ProcessResult runProcess(const ProcessRequest& request);

// What every child of the agent starts with: default signal dispositions and an empty mask.
// Returns posix_spawn's error number, 0 on success.
int resetChildSignals(posix_spawnattr_t* attributes);

// Waits for the child to end. The error, when it did not exit with status 0: "exit status N",
// "signal: killed" (+ " (core dumped)").
MaybeError waitForChild(pid_t pid);

// PATH lookup as the runner does it. A missing program gives
// `exec: "NAME": executable file not found in $PATH`.
Expected<std::string> lookPath(const std::string& name);

}  // namespace korvane
