/*
 * Turns a described call to the Docker daemon into an HTTP request, runs it and sorts the result
 * into an answer or an error text. Both public entry points go through exchange(), which builds
 * the URL, lets two callbacks fill a Reception while the response arrives, and then reads that
 * record to choose the outcome. The head has to come before the body, because its status decides
 * whether body bytes go to the caller's sink, to the answer or to the error text.
 */
#include "model/docker_api.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/url.hpp"
#include "formats/json.hpp"
#include "worker/client/http_client.hpp"

namespace korvane::model {

namespace {

// HTTP over a Unix socket still needs a Host header; the daemon ignores its value.
constexpr const char* kSocketHostName = "localhost";

bool isUnreservedOrBlank(unsigned char c) { return isUnreservedByte(c) || c == ' '; }

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // The last match exists whenever the first does, so the length is at least one: " a b " gives
    // first 1 and last 3, hence "a b".
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// "application/json; charset=utf-8" is JSON too.
bool isJsonMediaType(std::string_view contentType) {
    // Without a semicolon find() gives npos, and substr() then takes the whole value.
    return equalFold(trimSpace(contentType.substr(0, contentType.find(';'))), "application/json");
}

// Takes the text from a JSON object's "message" member. An object without that member gives an
// empty text, while a body that is not JSON, does not parse, is no object or has a message that is
// no string is passed on raw.
std::string messageOf(const std::string& contentType, const std::string& body) {
    if (!isJsonMediaType(contentType)) return body;
    auto json = readJson(body);
    if (!json || !json->is_object()) return body;
    auto message = json->find("message");
    if (message == json->end()) return "";
    return message->is_string() ? message->get<std::string>() : body;
}

Expected<std::string> baseUrl(const DockerClient& client) {
    std::string scheme = client.useTls ? "https://" : "http://";
    // The socket path is not part of the URL; httpRequestFor() hands it over separately.
    if (client.proto == "unix") return scheme + kSocketHostName;
    if (client.proto == "tcp") return scheme + client.address + client.basePath;
    return Error{"error during connect: unsupported protocol scheme \"" + client.proto + "\""};
}

std::string cannotConnect(const DockerClient& client) {
    return "Cannot connect to the Docker daemon at " + client.host + ". Is the docker daemon running?";
}

// The failure kind does not single out time-outs here, so they are recognised by curl's wording; a
// changed wording would turn them into the general connect error.
bool isTimeout(const std::string& curlError) {
    return curlError.find("timed out") != std::string::npos || curlError.find("Timeout was reached") != std::string::npos;
}

// The error of a request that got no usable answer: the worker's failure kinds end here.
Error transportError(const DockerClient& client, const DockerCall& call, const std::string& url,
                     const HttpResult& result, bool headSeen) {
    switch (result.failure) {
        case HttpFailureKind::Connect:
            return Error{cannotConnect(client), ErrorKind::Unreachable};
        case HttpFailureKind::Permission:
            return Error{"permission denied while trying to connect to the Docker daemon socket at " + client.host +
                         ": connect to " + client.address + ": " + errnoText(result.osErrno)};
        // Once the head has arrived the daemon was evidently reached, so a later time-out keeps
        // its own text and is not reported as Unreachable.
        default:
            // Without a deadline of our own, a time-out can only be the connect time-out.
            if (!headSeen && isTimeout(result.error)) return Error{cannotConnect(client), ErrorKind::Unreachable};
            return Error{"error during connect: " + call.method + " " + url + ": " + result.error};
    }
}

HttpRequest httpRequestFor(const DockerClient& client, const DockerCall& call, const std::string& url) {
    HttpRequest request;
    request.method = call.method;
    request.url = url;
    request.headers = call.headers;
    if (!call.contentType.empty()) {
        request.headers.push_back("Content-Type: " + call.contentType);
    } else if (call.method != "GET") {
        request.headers.push_back("Content-Type:");  // no made-up form type on a bodiless request
    }
    request.body = call.body;
    if (client.proto == "unix") request.unixSocketPath = client.address;
    request.proxy = "";
    if (client.useTls) {
        request.tls.caPem = client.tls.caPem;
        request.tls.certPem = client.tls.certPem;
        request.tls.keyPem = client.tls.keyPem;
        request.tls.verify = client.tls.verify;
    }
    return request;
}

// What the body sinks learn while the answer arrives.
struct Reception {
    // Separates a daemon that never answered from an exchange that broke off after the status
    // arrived.
    bool headSeen = false;
    bool success = false;
    bool errorBodyTooLarge = false;
    std::string body;  // a success body when not streamed, else the failure body
};

}  // namespace

// A form's query writes a blank as "+".
std::string queryEscape(std::string_view text) {
    // Blanks must pass the encoder untouched so that the next step can turn them into plus signs:
    // "a b" becomes "a+b", not "a%20b".
    std::string escaped = percentEncode(text, isUnreservedOrBlank);
    std::replace(escaped.begin(), escaped.end(), ' ', '+');
    return escaped;
}

std::string pathEscape(std::string_view text) { return percentEncode(text); }

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> query) {
    // Sorting by key gives the same URL whatever order the keys were added in, and the stable sort
    // keeps repeated keys in the caller's order: t=2, a=1, t=1 becomes a=1&t=2&t=1.
    std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [key, value] : query) {
        if (!out.empty()) out += '&';
        out += queryEscape(key) + "=" + queryEscape(value);
    }
    return out;
}

std::string daemonErrorText(const std::string& statusText, const std::string& url, const std::string& contentType,
                            const std::string& body, bool bodyTooLarge) {
    constexpr const char* kCheckVersion = ", check if the server supports the requested API version";
    // This test comes first because a body cut at the limit is incomplete and could not be parsed
    // reliably as JSON.
    if (bodyTooLarge)
        return "request returned " + statusText + " with a message (> " + std::to_string(kMaxErrorBody) +
               " bytes) for API route and version " + url + kCheckVersion;
    if (body.empty()) return "request returned " + statusText + " for API route and version " + url + kCheckVersion;
    return "Error response from daemon: " + std::string(trimSpace(messageOf(contentType, body)));
}

namespace {

// Runs one call over the given session, or as a single request when session is null. A returned
// answer has a status from 200 to 399; other statuses and transport failures become errors.
Expected<DockerAnswer> exchange(const DockerClient& client, const DockerCall& call, HttpSession* session) {
    auto base = baseUrl(client);
    if (!base) return base.error();
    std::string url = *base + "/v" + client.apiVersion + call.path;
    if (!call.query.empty()) url += "?" + encodeQuery(call.query);

    Reception reception;
    HttpRequest request = httpRequestFor(client, call, url);
    request.onHead = [&reception](const HttpResponse& head) {
        reception.headSeen = true;
        // Redirect-class statuses count as success too, so a 304 reaches the caller as an answer
        // and not as an error.
        reception.success = head.status >= 200 && head.status <= 399;
        return true;
    };
    request.onBody = [&reception, &call](std::string_view chunk) {
        if (reception.success) {
            if (call.onBody) {
                call.onBody(chunk);
            } else {
                reception.body.append(chunk);
            }
            return true;
        }
        // The stored body never exceeds kMaxErrorBody, so the subtraction cannot wrap; with 10
        // bytes of room left, a chunk of 50 adds only its first 10. Filling the limit exactly
        // already counts as too large and stops the transfer.
        reception.body.append(chunk.substr(0, kMaxErrorBody - reception.body.size()));
        reception.errorBodyTooLarge = reception.body.size() >= kMaxErrorBody;
        return !reception.errorBodyTooLarge;
    };
    HttpResult result = session ? session->perform(request) : httpPerform(request);

    const HttpResponse& response = result.response;
    bool streamedToEnd = reception.success && call.onBody;  // a broken stream is the caller's copy error
    // Stopping at the error body limit can itself make the result a failure, so that case has to
    // pass on to the status check below, where the HTTP error text is built.
    if (!result.ok() && !reception.errorBodyTooLarge && !streamedToEnd)
        return transportError(client, call, url, result, reception.headSeen);
    if (response.status < 200 || response.status > 399) {
        std::string statusText = std::to_string(response.status);
        // The reason phrase may be missing, and then the text carries the number alone, without a
        // trailing blank.
        if (!response.reason.empty()) statusText += " " + response.reason;
        return Error{daemonErrorText(statusText, url, response.contentType, reception.body,
                                     reception.errorBodyTooLarge)};
    }
    return DockerAnswer{response.status, response.contentType, std::move(reception.body)};
}

}  // namespace

Expected<DockerAnswer> dockerRequest(const DockerClient& client, const DockerCall& call) {
    return exchange(client, call, nullptr);
}

Expected<DockerAnswer> DockerSession::request(const DockerCall& call) { return exchange(client_, call, &http_); }

}  // namespace korvane::model
