/*
 * Translates the HTTP request, response head and result between their structs and the field
 * records sent in frames. Each direction is a pair of functions, one writing the fields and one
 * reading them back by name, so a field added or renamed on one side must change on the other too.
 * An absent field gives no error when read: it becomes empty, 0 or off, with contentLength and
 * failure as exceptions.
 */
#include "worker/protocol/http.hpp"

#include <array>
#include <utility>

namespace korvane {
namespace {

// Serves both directions, so a new failure kind needs one row here and a larger array size. The
// strings are what both ends compare.
constexpr std::array<std::pair<HttpFailureKind, std::string_view>, 6> kFailureNames{{
    {HttpFailureKind::None, "none"},
    {HttpFailureKind::Connect, "connect"},
    {HttpFailureKind::Permission, "permission"},
    {HttpFailureKind::Transfer, "transfer"},
    {HttpFailureKind::Aborted, "aborted"},
    {HttpFailureKind::Other, "other"},
}};

std::string_view failureName(HttpFailureKind kind) {
    for (const auto& [k, name] : kFailureNames)
        if (k == kind) return name;
    return "other";
}

// A missing failure field reads as empty text, matches no row and so becomes Other: success has to
// be stated as "none".
HttpFailureKind failureNamed(std::string_view name) {
    for (const auto& [kind, n] : kFailureNames)
        if (n == name) return kind;
    return HttpFailureKind::Other;
}

}  // namespace

WorkerFields requestFields(const HttpRequest& request, bool bodyToFd) {
    WorkerFields f;
    f.add("method", request.method);
    f.add("url", request.url);
    f.add("requestTarget", request.requestTarget);
    // One field per header under the same name; all() on the reading side returns them in this
    // order.
    for (const std::string& header : request.headers) f.add("header", header);
    f.add("unixSocketPath", request.unixSocketPath);
    f.add("proxy", request.proxy);
    f.add("caPem", request.tls.caPem);
    f.add("certPem", request.tls.certPem);
    f.add("keyPem", request.tls.keyPem);
    f.add("caFile", request.tls.caFile);
    f.add("caDir", request.tls.caDir);
    // Flags are written even when off, as 1 or 0, which flag() compares with the text "1".
    f.add("verify", request.tls.verify ? 1 : 0);
    f.add("connectTimeoutSeconds", request.connectTimeoutSeconds);
    f.add("stallSeconds", request.stallSeconds);
    f.add("keepAliveSeconds", request.keepAliveSeconds);
    f.add("http2OverTls", request.http2OverTls ? 1 : 0);
    f.add("acceptGzip", request.acceptGzip ? 1 : 0);
    f.add("bodyToFd", bodyToFd ? 1 : 0);
    return f;
}

// Reverses requestFields. bodyToFd is no part of HttpRequest, so it comes back through the
// reference.
HttpRequest requestFrom(const WorkerFields& f, bool& bodyToFd) {
    HttpRequest request;
    request.method = f.text("method");
    request.url = f.text("url");
    request.requestTarget = f.text("requestTarget");
    request.headers = f.all("header");
    request.unixSocketPath = f.text("unixSocketPath");
    request.proxy = f.text("proxy");
    request.tls.caPem = f.text("caPem");
    request.tls.certPem = f.text("certPem");
    request.tls.keyPem = f.text("keyPem");
    request.tls.caFile = f.text("caFile");
    request.tls.caDir = f.text("caDir");
    request.tls.verify = f.flag("verify");
    request.connectTimeoutSeconds = static_cast<long>(f.number("connectTimeoutSeconds"));
    request.stallSeconds = static_cast<long>(f.number("stallSeconds"));
    request.keepAliveSeconds = static_cast<long>(f.number("keepAliveSeconds"));
    request.http2OverTls = f.flag("http2OverTls");
    request.acceptGzip = f.flag("acceptGzip");
    bodyToFd = f.flag("bodyToFd");
    return request;
}

WorkerFields headFields(const HttpResponse& head) {
    WorkerFields f;
    f.add("status", head.status);
    f.add("reason", head.reason);
    f.add("location", head.location);
    f.add("contentType", head.contentType);
    f.add("contentLength", head.contentLength);
    return f;
}

HttpResponse headFrom(const WorkerFields& f) {
    HttpResponse head;
    head.status = static_cast<long>(f.number("status"));
    head.reason = f.text("reason");
    head.location = f.text("location");
    head.contentType = f.text("contentType");
    // An absent length must stay distinct from a length of 0, which number() alone would give for
    // both.
    head.contentLength = f.has("contentLength") ? f.number("contentLength") : -1;
    return head;
}

// Starts from the head's fields and appends to the same flat record, which lets resultFrom reuse
// headFrom. The names added here must therefore differ from the head's.
WorkerFields resultFields(const HttpResult& result) {
    WorkerFields f = headFields(result.response);
    f.add("failure", failureName(result.failure));
    f.add("error", result.error);
    f.add("osErrno", result.osErrno);
    f.add("bodyErrno", result.bodyErrno);
    return f;
}

HttpResult resultFrom(const WorkerFields& f) {
    HttpResult result;
    result.response = headFrom(f);
    result.failure = failureNamed(f.text("failure"));
    result.error = f.text("error");
    result.osErrno = static_cast<int>(f.number("osErrno"));
    result.bodyErrno = static_cast<int>(f.number("bodyErrno"));
    return result;
}

}  // namespace korvane
