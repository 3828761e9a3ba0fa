#include "worker/client/http_client.hpp"

#include "worker/client/worker_run.hpp"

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
    if (auto err = run.send(FrameType::Request, requestFields(request, request.bodyFd >= 0).encoded())) return err;
    std::string_view body = request.body;
    while (!body.empty()) {
        std::string_view piece = body.substr(0, kWorkerMaxFrameBytes);
        if (auto err = run.send(FrameType::Body, piece)) return err;
        body.remove_prefix(piece.size());
    }
    return run.send(FrameType::End, {});
}

// What the worker's frames come to, up to its result. The caller's callbacks run here, on the
// caller's thread, as each frame arrives. A sink that refuses more ends the worker at once.
// settled: the exchange ended with the worker's result, so the worker can take another.
HttpResult followExchange(WorkerRun& run, const HttpRequest& request, bool& settled) {
    settled = false;
    HttpResponse head;
    for (;;) {
        auto frame = run.next();
        if (!frame) return failedExchange(frame.error().message);
        switch (frame->type) {
            case FrameType::Head: {
                auto fields = WorkerFields::decode(frame->payload);
                if (!fields) return failedExchange("worker: " + fields.error().message);
                head = headFrom(*fields);
                const bool goOn = !request.onHead || request.onHead(head);
                if (auto err = run.send(goOn ? FrameType::GoOn : FrameType::Stop, {})) return failedExchange(err->message);
                break;
            }
            case FrameType::Data:
                if (request.onBody && !request.onBody(frame->payload)) {
                    run.kill();
                    HttpResult aborted;
                    aborted.response = head;
                    aborted.failure = HttpFailureKind::Aborted;
                    aborted.error = "the body's receiver stopped the transfer";
                    return aborted;
                }
                break;
            case FrameType::Result: {
                auto fields = WorkerFields::decode(frame->payload);
                if (!fields) return failedExchange("worker: " + fields.error().message);
                settled = true;
                return resultFrom(*fields);
            }
            case FrameType::EndOfStream: return failedExchange("worker: ended without a result");
            default: return failedExchange("worker: unexpected frame '" + std::string(1, static_cast<char>(frame->type)) + "'");
        }
    }
}

HttpResult exchange(WorkerRun& run, const HttpRequest& request, bool& settled) {
    settled = false;
    if (auto err = sendRequest(run, request)) return failedExchange(err->message);
    return followExchange(run, request, settled);
}

// The result of an exchange whose worker is done: how the worker ended says more than a
// broken frame ("worker: signal: killed").
HttpResult afterWorker(WorkerRun& run, HttpResult result) {
    MaybeError ended = run.finish();
    if (ended && result.failure != HttpFailureKind::Aborted) return failedExchange(ended->message);
    return result;
}

}  // namespace

HttpResult httpPerform(const HttpRequest& request) {
    std::vector<int> descriptors;
    if (request.bodyFd >= 0) descriptors.push_back(request.bodyFd);
    auto run = WorkerRun::start("http", descriptors, false);
    if (!run) return failedExchange(run.error().message);
    bool settled = false;
    return afterWorker(*run, exchange(*run, request, settled));
}

HttpSession::HttpSession() = default;
HttpSession::~HttpSession() {
    // At rest between requests the worker waits for the next: closing its end lets it exit.
    if (run_) (void)run_->finish();
}

HttpResult HttpSession::perform(const HttpRequest& request) {
    if (request.bodyFd >= 0) return httpPerform(request);
    if (!run_) {
        auto run = WorkerRun::start("http", {}, false);
        if (!run) return failedExchange(run.error().message);
        run_ = std::make_unique<WorkerRun>(std::move(*run));
    }
    bool settled = false;
    HttpResult result = exchange(*run_, request, settled);
    if (settled) return result;
    HttpResult ended = afterWorker(*run_, std::move(result));
    run_.reset();
    return ended;
}

}  // namespace korvane
