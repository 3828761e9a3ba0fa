// Inside the deploy module: fetching and unpacking an application archive.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/http.hpp"
#include "common/text.hpp"

namespace korvane::deploy {

struct DownloadOutcome {
    std::string path;  // the application directory; the archive file after a refusal
    int64_t size = 0;  // bytes of the downloaded archive file
    MaybeError error;
    std::string appRepoPath;
};

// Downloads fullURLFile into <appRoot>/<file name>, unpacks it into the application root, moves
// <app> to <appName> and removes the archive file. A refused download (status other than 200)
// leaves the archive file behind, empty; a transfer that ends early, stalls or cannot be written
// fails and removes what arrived, and so does an unpack that fails inside a directory it made.
DownloadOutcome fileDownload(const std::string& fullURLFile, const std::string& app, const std::string& appName);

// "<app>:<file name up to its first '.'>".
std::string appRepoPathFor(const std::string& app, const std::string& fileName);

// The proxy for a request to url: HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy for
// http (upper case first), none when NO_PROXY/no_proxy names the host. Empty means no proxy.
std::string proxyFor(const UrlParts& url, const Environment& env);

// "200 OK", "404 Not Found": the code and the reason the server gave, or the usual reason
// when it gave none (HTTP/2 has no reason phrase).
std::string statusText(const HttpResponse& response);

}  // namespace korvane::deploy
