// Fetching an application archive over HTTP and unpacking it into the application root.
#include "deploy/download.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "common/paths.hpp"
#include "deploy/deploy.hpp"
#include "deploy/tree.hpp"
#include "runtime/settings.hpp"

namespace korvane::deploy {
namespace {

constexpr int kMaxRedirects = 10;

// ---------------------------------------------------------------------------------------------
// Proxy selection

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string valueOf(const Environment& env, const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

std::string firstSet(const Environment& env, const char* upper, const char* lower) {
    std::string value = valueOf(env, upper);
    return value.empty() ? valueOf(env, lower) : value;
}

// An IPv4 or IPv6 address in network byte order; absent for a host name.
std::optional<std::pair<int, std::array<unsigned char, 16>>> parseAddress(const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return std::make_pair(AF_INET, bytes);
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return std::make_pair(AF_INET6, bytes);
    return std::nullopt;
}

bool inNetwork(const std::string& host, std::string_view cidr) {
    size_t slash = cidr.find('/');
    auto address = parseAddress(host);
    auto network = parseAddress(std::string(cidr.substr(0, slash)));
    if (!address || !network || address->first != network->first) return false;
    int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
    int total = address->first == AF_INET ? 32 : 128;
    if (bits < 0 || bits > total) return false;
    for (int bit = 0; bit < bits; ++bit) {
        auto mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if ((address->second[static_cast<size_t>(bit / 8)] & mask) != (network->second[static_cast<size_t>(bit / 8)] & mask))
            return false;
    }
    return true;
}

// "host", "host:port", "[v6]:port", "v6" (an IPv6 address alone has colons of its own).
std::pair<std::string, std::string> splitHostPort(std::string_view entry) {
    if (entry.starts_with('[')) {
        size_t close = entry.find(']');
        if (close == std::string_view::npos) return {std::string(entry), ""};
        std::string_view rest = entry.substr(close + 1);
        return {std::string(entry.substr(1, close - 1)), rest.starts_with(':') ? std::string(rest.substr(1)) : ""};
    }
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
        return {std::string(entry), ""};
    return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

bool hostMatches(const std::string& host, std::string pattern) {
    if (pattern.starts_with("*.")) pattern.erase(0, 1);
    if (pattern.starts_with('.')) return host.ends_with(pattern);
    return host == pattern || host.ends_with("." + pattern);
}

bool bypassesProxy(const std::string& host, const std::string& port, std::string_view noProxy) {
    while (!noProxy.empty()) {
        size_t comma = noProxy.find(',');
        std::string entry = lowerCase(trimBlanks(noProxy.substr(0, comma)));
        noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            if (inNetwork(host, entry)) return true;
            continue;
        }
        auto [entryHost, entryPort] = splitHostPort(entry);
        if (!entryPort.empty() && entryPort != port) continue;
        auto entryAddress = parseAddress(entryHost);
        if (entryAddress) {
            auto hostAddress = parseAddress(host);
            if (hostAddress && *hostAddress == *entryAddress) return true;
            continue;
        }
        if (hostMatches(host, entryHost)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The request

struct Fetched {
    HttpResponse response;
    MaybeError requestError;  // no response at all
    MaybeError copyError;     // a 200 whose body did not arrive whole, or could not be stored
};

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpRequest archiveRequest(const std::string& url, const UrlParts& parts, const Environment& env) {
    HttpRequest request;
    request.url = url;
    request.proxy = proxyFor(parts, env);
    // The trust store as the MQTT connection's TLS finds it: a CA handed to the agent through
    // these variables serves https:// archives as it serves ssl:// and wss:// brokers.
    request.tls.caFile = valueOf(env, "SSL_CERT_FILE");
    request.tls.caDir = valueOf(env, "SSL_CERT_DIR");
    request.connectTimeoutSeconds = 30;
    request.stallSeconds = settings().downloadStallSeconds;
    request.keepAliveSeconds = 30;
    request.http2OverTls = true;
    request.acceptGzip = true;
    return request;
}

Error requestError(const std::string& url, const std::string& what) {
    return Error{"Get \"" + url + "\": " + what};
}

// One GET of url, following redirects ourselves. Only the body of a final 200 reaches fd.
Fetched fetchArchive(const std::string& url, const UrlParts& parts, int fd, const std::string& archivePath) {
    Environment env = currentEnvironment();
    std::string currentUrl = url;
    UrlParts current = parts;
    std::string target;
    for (int redirects = 0;; ++redirects) {
        HttpRequest request = archiveRequest(currentUrl, current, env);
        request.requestTarget = target;
        Fetched fetched;
        request.onHead = [](const HttpResponse& head) { return head.status == 200; };
        request.bodyFd = fd;  // the worker writes the body straight into the file
        HttpResult result = httpPerform(request);
        fetched.response = result.response;
        if (result.bodyErrno != 0) {
            fetched.copyError = Error{"write " + archivePath + ": " + errnoText(result.bodyErrno)};
            return fetched;
        }
        long status = result.response.status;
        if (result.failure == HttpFailureKind::None || result.failure == HttpFailureKind::Aborted) {
            if (!isRedirect(status) || result.response.location.empty()) return fetched;
        } else {
            if (status == 200) fetched.copyError = requestError(url, "body ended early: " + result.error);
            else fetched.requestError = requestError(url, result.error);
            return fetched;
        }

        if (redirects == kMaxRedirects) {
            fetched.requestError = requestError(url, "stopped after 10 redirects");
            return fetched;
        }
        auto nextUrl = resolveUrl(currentUrl, result.response.location);
        auto next = nextUrl ? parseUrl(*nextUrl) : Expected<UrlParts>(nextUrl.error());
        if (!next) {
            fetched.requestError = requestError(url, next.error().message);
            return fetched;
        }
        currentUrl = *nextUrl;
        current = *next;
        target = redirectTarget(*next, !proxyFor(*next, env).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The download

std::string lastPathPiece(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each name becomes one path component below the application root; the two directory names
// must not take the name of another application's staging directory.
MaybeError checkNames(const std::string& app, const std::string& appName, const std::string& fileName) {
    struct Named {
        const char* what;
        const std::string& value;
        bool directory;
    };
    for (const Named& named : {Named{"application name", appName, true}, Named{"archive directory name", app, true},
                               Named{"archive file name", fileName, false}}) {
        const std::string unusable = std::string("unusable ") + named.what + " \"" + named.value + "\": ";
        if (!isSinglePathComponent(named.value)) return Error{unusable + "it must be one path component"};
        if (named.directory && named.value.starts_with(kStagingPrefix))
            return Error{unusable + "names beginning with " + std::string(kStagingPrefix) + " are the agent's own"};
    }
    return std::nullopt;
}

DownloadOutcome failed(DownloadOutcome outcome, Error error) {
    outcome.error = std::move(error);
    return outcome;
}

}  // namespace

std::string redirectTarget(const UrlParts& next, bool proxied) {
    std::string target = requestTargetOf(next.path, next.query, next.hasQuery);
    // A proxy of a plain-HTTP request needs the absolute form.
    if (proxied && next.scheme == "http")
        target = next.scheme + "://" + next.host + (next.port.empty() ? "" : ":" + next.port) + target;
    return target;
}

std::string appRepoPathFor(const std::string& app, const std::string& fileName) {
    return app + ":" + fileName.substr(0, fileName.find('.'));
}

std::string proxyFor(const UrlParts& url, const Environment& env) {
    std::string scheme = lowerCase(url.scheme);
    std::string proxy = scheme == "https" ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                        : scheme == "http" ? firstSet(env, "HTTP_PROXY", "http_proxy")
                                           : std::string();
    if (proxy.empty()) return {};
    std::string host = lowerCase(url.host);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    std::string port = !url.port.empty() ? url.port : scheme == "https" ? "443" : "80";
    if (bypassesProxy(host, port, firstSet(env, "NO_PROXY", "no_proxy"))) return {};
    // A proxy named without a scheme is an HTTP proxy.
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

std::string statusText(const HttpResponse& response) {
    static const std::array<std::pair<long, const char*>, 24> reasons{{
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
        {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {410, "Gone"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    }};
    std::string reason = response.reason;
    for (const auto& [code, text] : reasons)
        if (reason.empty() && code == response.status) reason = text;
    return std::to_string(response.status) + " " + reason;
}

DownloadOutcome fileDownload(const std::string& fullURLFile, const std::string& app, const std::string& appName) {
    DownloadOutcome outcome;
    auto parts = parseUrl(fullURLFile);
    if (!parts) {
        procLog.Error.Println("fileDownload URL parse error: ", parts.error());
        return failed(std::move(outcome), parts.error());
    }
    std::string fileName = lastPathPiece(parts->path);
    outcome.appRepoPath = appRepoPathFor(app, fileName);
    if (auto err = checkNames(app, appName, fileName)) return failed(std::move(outcome), *err);

    const std::string& root = settings().appRoot;
    ::mkdir(root.c_str(), 0777);  // one level only; what fails here shows in the next step
    const std::string archivePath = root + "/" + fileName;
    auto rootDir = openDirectory(root);
    if (!rootDir) {
        procLog.Error.Println("fileDownload file creation error: ", rootDir.error());
        return failed(std::move(outcome), rootDir.error());
    }
    // Deployments that name the same archive file take turns: each empties and fills it.
    FileLock archiveLock(rootDir->get(), fileName, kDeploymentLockPatience);
    if (!archiveLock.held()) return failed(std::move(outcome), lockTimeout(archivePath));
    // O_NOFOLLOW: an application may leave a link of that name, which must not be truncated through.
    int fd = ::openat(rootDir->get(), fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        Error err{"open " + archivePath + ": " + errnoText(errno)};
        procLog.Error.Println("fileDownload file creation error: ", err);
        return failed(std::move(outcome), err);
    }
    UniqueFd archive(fd);

    Fetched fetched = fetchArchive(fullURLFile, *parts, archive.get(), archivePath);
    if (fetched.requestError) {
        procLog.Error.Println("fileDownload URL get file error: ", *fetched.requestError);
        ::unlinkat(rootDir->get(), fileName.c_str(), 0);
        return failed(std::move(outcome), *fetched.requestError);
    }
    if (fetched.response.status != 200) {
        // A refused download leaves its archive file behind, empty.
        outcome.path = archivePath;
        return failed(std::move(outcome), Error{"Download error: " + statusText(fetched.response)});
    }
    // Half an archive can unpack into half an application that then installs "successfully".
    if (fetched.copyError) {
        ::unlinkat(rootDir->get(), fileName.c_str(), 0);
        return failed(std::move(outcome), *fetched.copyError);
    }

    MaybeError placed = placeApplication({rootDir->get(), root, archive.get(), fileName, app, appName});
    struct stat info {};
    if (!placed && ::fstat(archive.get(), &info) != 0) placed = Error{"stat " + archivePath + ": " + errnoText(errno)};
    ::unlinkat(rootDir->get(), fileName.c_str(), 0);
    if (placed) return failed(std::move(outcome), *placed);
    // The install script runs from here: never from outside the root through a link in its place.
    auto appPath = applicationPath(rootDir->get(), root, appName);
    if (!appPath) return failed(std::move(outcome), appPath.error());
    outcome.path = *appPath;
    outcome.size = static_cast<int64_t>(info.st_size);
    return outcome;
}

}  // namespace korvane::deploy
