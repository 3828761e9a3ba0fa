// The records of the worker's http operation (common/worker.hpp): a request, a response head
// and a result as WorkerFields, for the agent's side and the worker's alike.
#pragma once

#include <string>
#include <string_view>

#include "common/http.hpp"
#include "common/worker.hpp"

namespace korvane {

// The request's fields; its body travels in 'B' frames, its callbacks stay with the caller.
WorkerFields requestFields(const HttpRequest& request, bool bodyToFd);
// bodyToFd: the request asked for the body on the worker's fd 3.
HttpRequest requestFrom(const WorkerFields& fields, bool& bodyToFd);

WorkerFields headFields(const HttpResponse& head);
HttpResponse headFrom(const WorkerFields& fields);

WorkerFields resultFields(const HttpResult& result);
HttpResult resultFrom(const WorkerFields& fields);

}  // namespace korvane
