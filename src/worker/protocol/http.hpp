// The HTTP exchange as the worker's http operation carries it (worker/protocol/frames.hpp): the
// request, the response head and the result, and their records (WorkerFields), for the agent's
// side and the worker's alike.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/protocol/frames.hpp"

namespace korvane {

struct HttpTls {
    // PEM texts held in memory; empty means the system's trust store / no client certificate.
    std::string caPem;
    std::string certPem;
    std::string keyPem;
    // A CA bundle file and a hashed CA directory in place of libcurl's own bundle and directory,
    // as SSL_CERT_FILE and SSL_CERT_DIR name them; empty keeps libcurl's.
    std::string caFile;
    std::string caDir;
    bool verify = true;  // peer certificate and host name
};

struct HttpResponse;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string requestTarget;           // sent as the request line's target when not empty
    std::vector<std::string> headers;    // "Name: value"
    std::string body;                    // sent for methods other than GET and HEAD
    std::string unixSocketPath;          // connect to this socket instead of the URL's host
    std::string proxy;                   // always applied: empty means no proxy at all
    HttpTls tls;
    long connectTimeoutSeconds = 30;
    // Ends the transfer once this many seconds pass without a byte arriving (head or body);
    // 0 waits forever.
    long stallSeconds = 0;
    long keepAliveSeconds = 0;           // TCP keep-alive probes; 0 leaves them off
    bool http2OverTls = false;           // offer HTTP/2 on TLS, HTTP/1.1 otherwise
    bool acceptGzip = false;             // ask for gzip and decode it
    // Receives the body as it arrives; returning false aborts the transfer.
    std::function<bool(std::string_view chunk)> onBody;
    // When not -1, the body goes to this descriptor instead (written by the worker, no copy
    // through the agent) and onBody is not called; a failed write ends the transfer with the
    // result's bodyErrno set.
    int bodyFd = -1;
    // Sees the head of the final response (never a 1xx) before its first body byte; returning
    // false ends the transfer there, as Aborted, with the head kept in the result.
    std::function<bool(const HttpResponse&)> onHead;
};

struct HttpResponse {
    long status = 0;
    std::string reason;                  // the status line's reason phrase ("Not Found")
    std::string location;                // the Location header, when any
    std::string contentType;
    long long contentLength = -1;        // -1 when the response does not say
};

enum class HttpFailureKind {
    None,
    Connect,        // the peer could not be reached (refused, no such socket, unreachable)
    Permission,     // the socket exists but we may not connect to it
    Transfer,       // the connection broke or the body ended early
    Aborted,        // the body sink asked to stop
    Other,
};

struct HttpResult {
    HttpResponse response;
    HttpFailureKind failure = HttpFailureKind::None;
    std::string error;  // the description of the failure, when failure != None ("worker: ..." when
                        // the worker itself failed)
    int osErrno = 0;    // the system error behind it, when known
    int bodyErrno = 0;  // why writing the body to bodyFd failed, when it did
    bool ok() const { return failure == HttpFailureKind::None; }
};

// The request's fields; its body travels in Body frames, its callbacks stay with the caller.
WorkerFields requestFields(const HttpRequest& request, bool bodyToFd);
// bodyToFd: the request asked for the body on the worker's fd 3.
HttpRequest requestFrom(const WorkerFields& fields, bool& bodyToFd);

WorkerFields headFields(const HttpResponse& head);
HttpResponse headFrom(const WorkerFields& fields);

WorkerFields resultFields(const HttpResult& result);
HttpResult resultFrom(const WorkerFields& fields);

}  // namespace korvane
