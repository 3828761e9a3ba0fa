/*
 * Serves the worker's two operations over framed descriptors. An HTTP worker loops over requests,
 * and each one passes from its fields and body frames through the engine's callbacks to a Result
 * frame. An unpack worker handles one request and answers once. Failures of the work itself travel
 * inside the result, while failures of the frames are returned and end the serving.
 */
#include "worker/engine/operations.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <unistd.h>

#include "common/text.hpp"
#include "worker/engine/engine.hpp"
#include "worker/protocol/http.hpp"

namespace korvane {
namespace {

struct Request {
    WorkerFields fields;
    std::string body;
};

// The request's fields, then its body, up to the End frame that ends it; absent when the agent closed
// its end instead of sending another request.
Expected<std::optional<Request>> readRequest(int in) {
    auto first = readFrame(in);
    if (!first) return first.error();
    if (first->type == FrameType::EndOfStream) return std::optional<Request>();
    if (first->type != FrameType::Request) return Error{"expected a request frame"};
    auto fields = WorkerFields::decode(first->payload);
    if (!fields) return fields.error();
    std::string body;
    for (;;) {
        auto frame = readFrame(in);
        if (!frame) return frame.error();
        if (frame->type == FrameType::End) return std::optional<Request>(Request{std::move(*fields), std::move(body)});
        // An end of stream lands here too: once a request has begun, the agent closing its end is
        // an error, not a quiet finish.
        if (frame->type != FrameType::Body) return Error{"expected a body frame or the end of the request"};
        body += frame->payload;
    }
}

// Body bytes in frames of at most the frame bound.
bool sendBody(int out, std::string_view chunk, MaybeError& frameError) {
    // A chunk of two and a half times the bound goes out as three frames, the last one half full;
    // an empty chunk sends none.
    while (!chunk.empty()) {
        std::string_view piece = chunk.substr(0, kWorkerMaxFrameBytes);
        if ((frameError = writeFrame(out, FrameType::Data, piece))) return false;
        chunk.remove_prefix(piece.size());
    }
    return true;
}

}  // namespace

namespace {

MaybeError exchange(int in, int out, int bodyFd, Request request) {
    bool bodyToFd = false;
    HttpRequest http = requestFrom(request.fields, bodyToFd);
    http.body = std::move(request.body);
    MaybeError frameError;
    int bodyErrno = 0;
    http.onHead = [&](const HttpResponse& head) {
        if ((frameError = writeFrame(out, FrameType::Head, headFields(head).encoded()))) return false;
        // The exchange waits here for the agent's answer to the head. Any frame but GoOn returns
        // false with frameError unset, so a Result frame still follows.
        auto verdict = readFrame(in);
        if (!verdict) frameError = verdict.error();
        return verdict && verdict->type == FrameType::GoOn;
    };
    http.onBody = [&](std::string_view chunk) {
        // A failed write to bodyFd is kept apart from frameError: the frames still work, so the
        // errno is reported in the result.
        if (bodyToFd) return (bodyErrno = writeFully(bodyFd, chunk)) == 0;
        return sendBody(out, chunk, frameError);
    };
    HttpResult result = performHttpHere(http);
    // Once a frame has failed, no Result is attempted; the error ends serveHttp's loop.
    if (frameError) return frameError;
    result.bodyErrno = bodyErrno;
    return writeFrame(out, FrameType::Result, resultFields(result).encoded());
}

}  // namespace

MaybeError serveHttp(int in, int out, int bodyFd) {
    httpEngineInit();
    for (;;) {
        auto request = readRequest(in);
        if (!request) return request.error();
        // Success without a request means the agent closed between exchanges, the one normal way
        // out of this loop.
        if (!*request) return std::nullopt;
        if (auto err = exchange(in, out, bodyFd, std::move(**request))) return err;
    }
}

MaybeError serveUnpack(int in, int out, int archiveFd, int dirFd) {
    auto frame = readFrame(in);
    if (!frame) return frame.error();
    if (frame->type != FrameType::Request) return Error{"expected a request frame"};
    auto fields = WorkerFields::decode(frame->payload);
    if (!fields) return fields.error();
    WorkerFields result;
    UnpackRules rules{fields->text("within"), fields->flag("undo"), fields->text("as")};
    // An unpack error becomes a field of the result, so this function still returns success if
    // that frame is written.
    if (auto err = unpackArchiveHere(archiveFd, fields->text("fileName"), dirFd, rules)) {
        result.add("error", err->message);
        if (err->kind == ErrorKind::Exists) result.add("exists", "1");
    }
    return writeFrame(out, FrameType::Result, result.encoded());
}

}  // namespace korvane
