// Inside the deploy module: fetching and unpacking an application archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "worker/client/http_client.hpp"

namespace korvane::deploy {

// An application put in place by a download.
struct Download {
    std::string path;  // the application directory
    int64_t size = 0;  // bytes of the downloaded archive file
};

// The download or why there is none, beside the archive's repository path once the URL named it.
struct DownloadOutcome {
    Expected<Download> placed;
    std::string appRepoPath;
};

// Where a download goes and how long it may stall: taken from the settings once, by Deploy.
struct DownloadPlace {
    std::string appRoot;
    long stallSeconds;                         // no byte for this long fails the download
    std::optional<uint64_t> reserveBytes = {};  // left free on the root's file system; absent: the default
};

// Downloads fullURLFile into a private file of the root (<appRoot>/.korvane-download-<file
// name>), puts <app> in place as <appName> (placeApplication) and removes the archive file. A
// response whose length would leave less than the reserve free on the root's file system is
// refused before its body; one that fits has its length taken on the disk before its first byte.
// Nothing of the download is left on any path: a refused download (status other than 200), a
// transfer that ends early, stalls or cannot be written, and an unpack that leaves half an
// application all fail and remove what arrived. The path given back is the application directory
// through no link; one that leads out of the root fails the deployment.
DownloadOutcome fileDownload(const std::string& fullURLFile, const std::string& app, const std::string& appName,
                             const DownloadPlace& place);

// The request target of a redirected request: the new location's path in decoded form, with the
// bytes that cannot stand in a request line encoded again (requestTargetOf), and its query.
std::string redirectTarget(const UrlParts& next, bool proxied);

// "<app>:<file name up to its first '.'>".
std::string appRepoPathFor(const std::string& app, const std::string& fileName);

// The proxy for a request to url: HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy for
// http (upper case first), none when NO_PROXY/no_proxy exempts the host on the URL's port
// (NameScope::Domains: a name covers the names below it). Empty means no proxy.
std::string proxyFor(const UrlParts& url, const Environment& env);

// "200 OK", "404 Not Found": the code and the reason the server gave, or the usual reason
// when it gave none (HTTP/2 has no reason phrase).
std::string statusText(const HttpResponse& response);

}  // namespace korvane::deploy
