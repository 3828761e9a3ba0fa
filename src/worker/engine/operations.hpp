// The worker's operations: each reads the agent's frames from `in`, does its work and writes its
// frames to `out`, ending with the result. The error: the frames themselves failed (the worker
// then exits with status 70 and the agent reports that).
#pragma once

#include "common/error.hpp"

namespace korvane {

MaybeError serveHttp(int in, int out, int bodyFd);
MaybeError serveUnpack(int in, int out, int archiveFd, int dirFd);

}  // namespace korvane
