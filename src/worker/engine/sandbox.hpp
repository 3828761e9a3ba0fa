// The worker's confinement: before it reads any of the agent's frames, the worker gives up for
// good what its one operation does not need. It is started by the agent, as root, and handles
// outside input (archives, HTTP peers) through large libraries: a flaw in one of them must not be
// the agent's privileges.
//
//   no new privileges  nothing it could run would gain any (it can run nothing anyway)
//   capabilities       an unpack keeps CAP_DAC_OVERRIDE (it writes into an application's tree
//                      whoever owns it); an HTTP exchange keeps none
//   system calls       an allow-list per operation (sandbox.cpp); any other call fails with
//                      EPERM, and running a program or tracing a process ends the worker (SIGSYS)
#pragma once

#include "common/error.hpp"

namespace korvane {

enum class SandboxProfile {
    Http,    // HTTP exchanges: sockets, name resolution, TLS, the body written to its descriptor
    Unpack,  // one archive into one directory: files and directories, no sockets
};

enum class SandboxLevel {
    Filtered,          // the system-call filter is in force
    KernelHasNoFilter, // a kernel without seccomp (or an emulator that keeps it to itself): the
                       // rest holds, the filter could not be installed
};

// Confines the calling process, which must have no other thread yet. Irreversible.
Expected<SandboxLevel> enterSandbox(SandboxProfile profile);

}  // namespace korvane
