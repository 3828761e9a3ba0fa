#include "worker/client/archive.hpp"

#include "worker/client/worker_run.hpp"

namespace korvane {

namespace {

Error workerFailure(Error error) {
    error.kind = ErrorKind::WorkerFailed;
    return error;
}

// The worker's account of the unpack: its result frame, or why there is none.
MaybeError unpackOutcome(WorkerRun& run) {
    auto frame = run.next();
    while (frame && frame->type != FrameType::Result && frame->type != FrameType::EndOfStream) frame = run.next();
    // How the worker ended says more than a frame cut short: "worker: signal: killed".
    MaybeError ended = run.finish();
    if (ended) return workerFailure(*ended);
    if (!frame) return workerFailure(frame.error());
    if (frame->type == FrameType::EndOfStream) return workerFailure(Error{"worker: ended without a result"});
    auto report = WorkerFields::decode(frame->payload);
    if (!report) return workerFailure(report.error().wrap("worker"));
    if (!report->has("error")) return std::nullopt;
    return Error{report->text("error"), report->flag("exists") ? ErrorKind::Exists : ErrorKind::Failed};
}

}  // namespace

MaybeError unpackArchive(int archiveFd, std::string_view fileName, int rootFd, const UnpackRules& rules) {
    auto run = WorkerRun::start("unpack", {archiveFd, rootFd}, true);
    if (!run) return workerFailure(run.error());
    WorkerFields request;
    request.add("fileName", fileName);
    request.add("within", rules.within);
    request.add("as", rules.writtenAs);
    request.add("undo", rules.undoOnFailure ? "1" : "0");
    if (auto err = run->send(FrameType::Request, request.encoded())) {
        // A worker that is gone says why in its exit.
        run->kill();
        MaybeError ended = run->finish();
        return workerFailure(ended ? *ended : *err);
    }
    return unpackOutcome(*run);
}

}  // namespace korvane
