// The one process runner of the agent.
//
// A child gets: the argument vector as given (no shell unless argv names one), standard input
// from /dev/null, standard output on a pipe that is read to end of file, standard error either
// discarded or merged into that same pipe, default signal dispositions, an empty signal mask,
// and no descriptor of the agent beyond 0, 1 and 2. The caller's thread waits for the child;
// there is no time limit.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace korvane {

enum class StderrMode { Discard, Merge };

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
};

ProcessResult runProcess(const ProcessRequest& request);

// PATH lookup as the runner does it. A missing program gives
// `exec: "NAME": executable file not found in $PATH`.
Expected<std::string> lookPath(const std::string& name);

}  // namespace korvane
