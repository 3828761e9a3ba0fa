#include "common/archive.hpp"

#include <array>

#include "common/worker.hpp"

namespace korvane {

std::optional<ArchiveFormat> archiveFormatFor(std::string_view name) {
    struct Ending {
        std::string_view first;
        std::string_view second;
        ArchiveFormat format;
    };
    // Tried in this order; the first that matches wins (".tar.gz" before ".tar").
    static constexpr std::array<Ending, 8> endings{{
        {".tar.bz2", ".tbz2", ArchiveFormat::TarBzip2},
        {".tar.gz", ".tgz", ArchiveFormat::TarGzip},
        {".tar.lz4", ".tlz4", ArchiveFormat::TarLz4},
        {".tar.sz", ".tsz", ArchiveFormat::TarSnappy},
        {".tar.xz", ".txz", ArchiveFormat::TarXz},
        {".rar", ".rar", ArchiveFormat::Rar},
        {".tar", ".tar", ArchiveFormat::Tar},
        {".zip", ".zip", ArchiveFormat::Zip},
    }};
    for (const Ending& ending : endings)
        if (name.ends_with(ending.first) || name.ends_with(ending.second)) return ending.format;
    return std::nullopt;
}

namespace {

UnpackResult workerFailure(Error error) { return {std::move(error), true}; }

// The worker's account of the unpack: its 'R' frame, or why there is none.
UnpackResult unpackOutcome(WorkerRun& run) {
    auto frame = run.next();
    while (frame && frame->type != 'R' && frame->type != 0) frame = run.next();
    // How the worker ended says more than a frame cut short: "worker: signal: killed".
    MaybeError ended = run.finish();
    if (ended) return workerFailure(*ended);
    if (!frame) return workerFailure(frame.error());
    if (frame->type == 0) return workerFailure(Error{"worker: ended without a result"});
    auto report = WorkerFields::decode(frame->payload);
    if (!report) return workerFailure(report.error().wrap("worker"));
    if (!report->has("error")) return {};
    return {Error{report->text("error")}, false};
}

}  // namespace

UnpackResult unpackArchive(int archiveFd, std::string_view fileName, int rootFd) {
    auto run = WorkerRun::start("unpack", {archiveFd, rootFd}, true);
    if (!run) return workerFailure(run.error());
    WorkerFields request;
    request.add("fileName", fileName);
    if (auto err = run->send('Q', request.encoded())) {
        // A worker that is gone says why in its exit.
        run->kill();
        MaybeError ended = run->finish();
        return workerFailure(ended ? *ended : *err);
    }
    return unpackOutcome(*run);
}

}  // namespace korvane
