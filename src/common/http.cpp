#include "common/http.hpp"

#include "common/http_wire.hpp"
#include "common/worker.hpp"

namespace korvane {
namespace {

HttpResult failedExchange(std::string error) {
    HttpResult result;
    result.failure = HttpFailureKind::Other;
    result.error = std::move(error);
    return result;
}

// The request's fields, its body in frames within the bound, and the end of the request.
MaybeError sendRequest(WorkerRun& run, const HttpRequest& request) {
    if (auto err = run.send('Q', requestFields(request, request.bodyFd >= 0).encoded())) return err;
    std::string_view body = request.body;
    while (!body.empty()) {
        std::string_view piece = body.substr(0, kWorkerMaxFrameBytes);
        if (auto err = run.send('B', piece)) return err;
        body.remove_prefix(piece.size());
    }
    return run.send('E', {});
}

// What the worker's frames come to, up to its result. The caller's callbacks run here, on the
// caller's thread, as each frame arrives. A sink that refuses more ends the worker at once.
HttpResult followExchange(WorkerRun& run, const HttpRequest& request) {
    HttpResponse head;
    for (;;) {
        auto frame = run.next();
        if (!frame) return failedExchange(frame.error().message);
        switch (frame->type) {
            case 'H': {
                auto fields = WorkerFields::decode(frame->payload);
                if (!fields) return failedExchange("worker: " + fields.error().message);
                head = headFrom(*fields);
                const bool goOn = !request.onHead || request.onHead(head);
                if (auto err = run.send(goOn ? 'G' : 'S', {})) return failedExchange(err->message);
                break;
            }
            case 'D':
                if (request.onBody && !request.onBody(frame->payload)) {
                    run.kill();
                    HttpResult aborted;
                    aborted.response = head;
                    aborted.failure = HttpFailureKind::Aborted;
                    aborted.error = "the body's receiver stopped the transfer";
                    return aborted;
                }
                break;
            case 'R': {
                auto fields = WorkerFields::decode(frame->payload);
                if (!fields) return failedExchange("worker: " + fields.error().message);
                return resultFrom(*fields);
            }
            case 0: return failedExchange("worker: ended without a result");
            default: return failedExchange("worker: unexpected frame '" + std::string(1, frame->type) + "'");
        }
    }
}

}  // namespace

HttpResult httpPerform(const HttpRequest& request) {
    std::vector<int> descriptors;
    if (request.bodyFd >= 0) descriptors.push_back(request.bodyFd);
    auto run = WorkerRun::start("http", descriptors, false);
    if (!run) return failedExchange(run.error().message);
    HttpResult result;
    if (auto err = sendRequest(*run, request)) {
        result = failedExchange(err->message);
    } else {
        result = followExchange(*run, request);
    }
    // How the worker ended says more than a broken frame: "worker: signal: killed".
    MaybeError ended = run->finish();
    if (ended && result.failure != HttpFailureKind::Aborted) return failedExchange(ended->message);
    return result;
}

}  // namespace korvane
