// Requests to the Docker Engine API over the client handle, and the error texts of its failures.
//
// Every request is an exchange of its own, made by a worker process (worker/client/http_client.hpp), so any
// number of command threads share one DockerClient. The path always carries the configured version ("/v1.43/..."): the version is
// never negotiated. No request has a deadline and none goes through a proxy. A status from 200
// to 399 is success; anything else becomes the daemon's message or one of the fixed texts below.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "model/docker_client.hpp"
#include "worker/client/http_client.hpp"

namespace korvane::model {

// Error bodies of this size or more are not read further.
inline constexpr size_t kMaxErrorBody = 1024 * 1024;

struct DockerCall {
    std::string method = "GET";
    std::string path;  // after the version prefix: "/containers/json"
    std::vector<std::pair<std::string, std::string>> query;  // sent in key order, URL-encoded
    std::vector<std::string> headers;                         // "Name: value", or "Name;" for an empty value
    std::string contentType;  // sent with the body when not empty
    std::string body;
    // Receives a successful answer's body as it arrives; without it the body is collected into
    // DockerAnswer::body. Once a successful head has arrived, a broken stream is not a failure.
    std::function<void(std::string_view chunk)> onBody;
};

struct DockerAnswer {
    long status = 0;
    std::string contentType;
    std::string body;  // empty when the call streamed it
};

Expected<DockerAnswer> dockerRequest(const DockerClient& client, const DockerCall& call);

// The requests of one command, made in turn by one worker (HttpSession): a run's pull, create
// and start pay for one worker start. One thread at a time.
class DockerSession {
public:
    explicit DockerSession(const DockerClient& client) : client_(client) {}

    Expected<DockerAnswer> request(const DockerCall& call);

private:
    const DockerClient& client_;
    HttpSession http_;
};

// Form-style query encoding: letters, digits and "-_.~" stay, a blank becomes "+", all else %XX.
std::string queryEscape(std::string_view text);
// One path segment: letters, digits and "-_.~" stay, all else %XX.
std::string pathEscape(std::string_view text);
// key=value pairs sorted by key and joined with "&".
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> query);

// The error text of a failure status, from the answer's Content-Type and (at most kMaxErrorBody
// bytes of) its body. statusText is "404 Not Found"; url the request's URL.
std::string daemonErrorText(const std::string& statusText, const std::string& url, const std::string& contentType,
                            const std::string& body, bool bodyTooLarge);

}  // namespace korvane::model
