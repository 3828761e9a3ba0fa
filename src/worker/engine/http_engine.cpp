/*
 * Makes one HTTP exchange with libcurl and turns its outcome into an HttpResult. performHttpHere
 * creates a handle, applies the request's options and runs the transfer, which blocks until it
 * ends. Meanwhile libcurl calls onHeader for each header line and onBody for each piece of the
 * body; both work on one Transfer, which collects the response head and notes whether a callback
 * of the request refused to go on. Afterwards the libcurl code, that note and the system error
 * number together decide the kind of failure.
 */
#include "worker/engine/engine.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>

#include <curl/curl.h>

namespace korvane {

void httpEngineInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

namespace {

// Lives on performHttpHere's stack and refers to the caller's request, so both must outlast
// curl_easy_perform.
struct Transfer {
    const HttpRequest& request;
    HttpResponse response;
    // Tells a refusal by the request's own callback from other causes of CURLE_WRITE_ERROR;
    // classify() reads it.
    bool sinkRefused = false;
    bool headDone = false;  // trailers after a chunked body end with a blank line too
};

// Takes the three characters after the first space: "HTTP/1.1 404 Not Found" has it at index 8, so
// "404" is read from index 9. A line without a space, or without digits there, gives 0.
long statusCodeOf(std::string_view line) {
    size_t code = line.find(' ');
    if (code == std::string_view::npos) return 0;
    return std::atol(std::string(line.substr(code + 1, 3)).c_str());
}

std::string_view trimLine(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

// Compares without regard to case, as header names require. The length test comes first, so that
// the colon's index lies within the line. "Content-Type: text/plain" matches "content-type" with
// its colon at index 12.
bool headerIs(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

void readStatusLine(std::string_view line, HttpResponse& response) {
    // "HTTP/1.1 404 Not Found": a new status line (after 100 Continue) starts a new response.
    response = HttpResponse{};
    size_t code = line.find(' ');
    if (code == std::string_view::npos) return;
    // The reason is optional: in "HTTP/1.1 404 Not Found" the second space is at 12 and the reason
    // starts at 13, while "HTTP/1.1 404" leaves it empty and still sets the status.
    size_t reason = line.find(' ', code + 1);
    if (reason != std::string_view::npos) response.reason = std::string(trimLine(line.substr(reason + 1)));
    response.status = statusCodeOf(line);
}

// The blank line that ends a head; a 1xx head is followed by the real one.
bool endOfFinalHead(std::string_view line, const HttpResponse& response) {
    return trimLine(line).empty() && response.status >= 200;
}

// libcurl passes one complete header line a call, not null-terminated, and takes any return value
// other than the line's size as an error. The request's onHead runs once, at the blank line that
// ends the final head, so it sees the fields gathered up to there.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (!transfer.headDone && endOfFinalHead(line, transfer.response)) {
        transfer.headDone = true;
        if (transfer.request.onHead && !transfer.request.onHead(transfer.response)) {
            transfer.sinkRefused = true;
            return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
        }
    } else if (line.starts_with("HTTP/")) {
        readStatusLine(line, transfer.response);
    } else if (headerIs(line, "location")) {
        // The offsets here and below are the name's length plus one for the colon: 8 + 1 for
        // location, 12 + 1 for content-type, 14 + 1 for content-length. trimLine removes the space
        // after the colon and the line ending.
        transfer.response.location = std::string(trimLine(line.substr(9)));
    } else if (headerIs(line, "content-type")) {
        transfer.response.contentType = std::string(trimLine(line.substr(13)));
    } else if (headerIs(line, "content-length")) {
        transfer.response.contentLength = std::atoll(std::string(trimLine(line.substr(15))).c_str());
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.request.onBody && !transfer.request.onBody(std::string_view(data, size * count))) {
        transfer.sinkRefused = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    return size * count;
}

// Every descriptor of the agent is close-on-exec, libcurl's sockets included.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// An empty text leaves the option unset. CURL_BLOB_COPY makes libcurl take its own copy, so
// neither the local blob nor pem has to outlive the call.
void setBlob(CURL* curl, CURLoption option, const std::string& pem) {
    if (pem.empty()) return;
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, option, &blob);
}

// libcurl copies the string options but keeps the pointers to the header list, the error buffer,
// the transfer and the request body. These must stay valid until curl_easy_perform has returned.
void applyOptions(CURL* curl, const HttpRequest& request, Transfer& transfer, curl_slist* headers,
                  char* errorBuffer) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would act on the whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.connectTimeoutSeconds);
    if (request.stallSeconds > 0) {
        // Below one byte a second for the whole window: the peer has stopped sending.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.stallSeconds);
    }
    // An HTTP client, nothing more: a URL or redirect naming file: or another scheme is refused.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());  // "" turns every proxy off
    // The caller's choice is final: libcurl would otherwise still consult NO_PROXY itself.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    // A proxy's answer to CONNECT is not the response: keep it away from the head callbacks.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // HTTP/2 is offered only on TLS connections; a plain http URL is still spoken to in HTTP/1.1.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     request.http2OverTls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // Replaces the target in the request line only; the URL still decides where to connect.
    if (!request.requestTarget.empty()) curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, request.requestTarget.c_str());
    if (!request.unixSocketPath.empty())
        curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, request.unixSocketPath.c_str());
    if (request.keepAliveSeconds > 0) {
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, request.keepAliveSeconds);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, request.keepAliveSeconds);
    }
    // libcurl then also decompresses, so onBody receives plain bytes, and their number can differ
    // from contentLength, which counts the compressed ones.
    if (request.acceptGzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (request.method == "HEAD") {
        // Setting only the method's name would leave libcurl waiting for the body that a HEAD
        // response announces but never carries.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        // POSTFIELDS makes libcurl send a body, and CUSTOMREQUEST replaces the POST it would
        // write, so PUT or DELETE take this path too. The explicit size lets the body contain null
        // bytes. A GET sends no body, even if request.body is set.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (!request.tls.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.tls.caFile.c_str());
    if (!request.tls.caDir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, request.tls.caDir.c_str());
    setBlob(curl, CURLOPT_CAINFO_BLOB, request.tls.caPem);
    setBlob(curl, CURLOPT_SSLCERT_BLOB, request.tls.certPem);
    setBlob(curl, CURLOPT_SSLKEY_BLOB, request.tls.keyPem);
    if (!request.tls.certPem.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.tls.verify ? 1L : 0L);
    // 2 demands that the certificate names the host being contacted; the peer check above covers
    // only the chain of trust.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.tls.verify ? 2L : 0L);
}

// Sorts libcurl's codes into the kinds callers act on. A refused connection is Connect, but one
// that failed with EACCES or EPERM, such as a Unix socket this user may not open, is Permission.
// CURLE_OPERATION_TIMEDOUT covers the connect timeout as well as a stall, so both come out as
// Transfer.
HttpFailureKind classify(CURLcode code, bool sinkRefused, int osErrno) {
    switch (code) {
        case CURLE_OK:
            return HttpFailureKind::None;
        case CURLE_COULDNT_CONNECT:
            return (osErrno == EACCES || osErrno == EPERM) ? HttpFailureKind::Permission : HttpFailureKind::Connect;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpFailureKind::Connect;
        case CURLE_WRITE_ERROR:
            return sinkRefused ? HttpFailureKind::Aborted : HttpFailureKind::Other;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailureKind::Transfer;
        default:
            return HttpFailureKind::Other;
    }
}

}  // namespace

HttpResult performHttpHere(const HttpRequest& request) {
    HttpResult result;
    // A fresh handle for each exchange, so no option, cookie or open connection carries over from
    // an earlier one.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        result.failure = HttpFailureKind::Other;
        result.error = "cannot make an HTTP handle";
        return result;
    }
    curl_slist* list = nullptr;
    for (const auto& header : request.headers) list = curl_slist_append(list, header.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

    Transfer transfer{request, {}, false, false};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    applyOptions(curl.get(), request, transfer, headers.get(), errorBuffer);
    CURLcode code = curl_easy_perform(curl.get());

    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    long osErrno = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &osErrno);
    // Taken on failure too: a transfer that broke off in the body still reports the head that had
    // arrived.
    result.response = std::move(transfer.response);
    // libcurl reports 0 when it received no response code; the status parsed by onHeader then
    // stands.
    if (status != 0) result.response.status = status;
    result.osErrno = static_cast<int>(osErrno);
    result.failure = classify(code, transfer.sinkRefused, result.osErrno);
    // libcurl does not fill the buffer for every error, so an empty one falls back to the general
    // text for the code.
    if (code != CURLE_OK) result.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    return result;
}

}  // namespace korvane
