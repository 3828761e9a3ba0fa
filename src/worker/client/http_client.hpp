// HTTP requests, each one exchange made by a worker process of its own (worker/client/worker_run.hpp), so
// any number of threads can make requests at once and no HTTP code runs inside the agent. The
// response body is handed to a sink as it arrives (or written by the worker to a descriptor) and
// is never held by this layer. Redirects are not followed here: callers that follow them decide
// how.
#pragma once

#include <memory>

#include "worker/protocol/http.hpp"

namespace korvane {

// One exchange, by a worker of its own.
HttpResult httpPerform(const HttpRequest& request);

class WorkerRun;

// Exchanges made one after the other by one worker, which stays between them, so that the
// requests of one command (a Docker run makes three) pay for one worker start. A worker that
// failed is replaced at the next request. Requests with a bodyFd get a worker of their own.
// One thread at a time; destroying the session ends its worker.
class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    HttpResult perform(const HttpRequest& request);

private:
    std::unique_ptr<WorkerRun> run_;
};

}  // namespace korvane
