// Fetching an application archive over HTTP and unpacking it into the application root.
#include "deploy/download.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "common/paths.hpp"
#include "common/proxy.hpp"
#include "deploy/deploy.hpp"
#include "deploy/tree.hpp"

namespace korvane::deploy {
namespace {

constexpr int kMaxRedirects = 10;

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

HttpRequest archiveRequest(const std::string& url, const UrlParts& parts, const Environment& env, long stallSeconds) {
    HttpRequest request;
    request.url = url;
    request.proxy = proxyFor(parts, env);
    // The trust store as the MQTT connection's TLS finds it: a CA handed to the agent through
    // these variables serves https:// archives as it serves ssl:// and wss:// brokers.
    request.tls.caFile = environmentValue(env, "SSL_CERT_FILE");
    request.tls.caDir = environmentValue(env, "SSL_CERT_DIR");
    request.connectTimeoutSeconds = 30;
    request.stallSeconds = stallSeconds;
    request.keepAliveSeconds = 30;
    request.http2OverTls = true;
    request.acceptGzip = true;
    return request;
}

Error requestError(const std::string& url, const std::string& what) {
    return Error{"Get \"" + url + "\": " + what};
}

// One GET of url, following redirects ourselves. Only the body of a final 200 reaches fd.
Fetched fetchArchive(const std::string& url, const UrlParts& parts, int fd, const std::string& archivePath,
                     long stallSeconds) {
    Environment env = currentEnvironment();
    std::string currentUrl = url;
    UrlParts current = parts;
    std::string target;
    for (int redirects = 0;; ++redirects) {
        HttpRequest request = archiveRequest(currentUrl, current, env, stallSeconds);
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

DownloadOutcome failed(std::string appRepoPath, Error error) { return {std::move(error), std::move(appRepoPath)}; }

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
    const ProxyVariables variables = proxyVariables(env);
    const std::string scheme = asciiLowerCase(url.scheme);
    std::string proxy = scheme == "https" ? variables.https : scheme == "http" ? variables.http : std::string();
    if (proxy.empty()) return {};
    const std::string port = !url.port.empty() ? url.port : scheme == "https" ? "443" : "80";
    if (bypassesProxy(url.host, port, variables.noProxy, NameScope::Domains)) return {};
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

DownloadOutcome fileDownload(const std::string& fullURLFile, const std::string& app, const std::string& appName,
                             const DownloadPlace& place) {
    auto parts = parseUrl(fullURLFile);
    if (!parts) {
        procLog.Error.Println("fileDownload URL parse error: ", parts.error());
        return failed("", parts.error());
    }
    std::string fileName = lastPathPiece(parts->path);
    std::string appRepoPath = appRepoPathFor(app, fileName);
    if (auto err = checkNames(app, appName, fileName)) return failed(std::move(appRepoPath), *err);

    const std::string& root = place.appRoot;
    ::mkdir(root.c_str(), 0777);  // one level only; what fails here shows in the next step
    const std::string archivePath = root + "/" + fileName;
    auto rootDir = openDirectory(root);
    if (!rootDir) {
        procLog.Error.Println("fileDownload file creation error: ", rootDir.error());
        return failed(std::move(appRepoPath), rootDir.error());
    }
    // Deployments that name the same archive file take turns: each empties and fills it.
    FileLock archiveLock(rootDir->get(), fileName, kDeploymentLockPatience);
    if (!archiveLock.held()) return failed(std::move(appRepoPath), lockTimeout(archivePath));
    // O_NOFOLLOW: an application may leave a link of that name, which must not be truncated through.
    int fd = ::openat(rootDir->get(), fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        Error err{"open " + archivePath + ": " + errnoText(errno)};
        procLog.Error.Println("fileDownload file creation error: ", err);
        return failed(std::move(appRepoPath), err);
    }
    UniqueFd archive(fd);

    Fetched fetched = fetchArchive(fullURLFile, *parts, archive.get(), archivePath, place.stallSeconds);
    if (fetched.requestError) {
        procLog.Error.Println("fileDownload URL get file error: ", *fetched.requestError);
        ::unlinkat(rootDir->get(), fileName.c_str(), 0);
        return failed(std::move(appRepoPath), *fetched.requestError);
    }
    // A refused download leaves its archive file behind, empty.
    if (fetched.response.status != 200)
        return failed(std::move(appRepoPath), Error{"Download error: " + statusText(fetched.response)});
    // Half an archive can unpack into half an application that then installs "successfully".
    if (fetched.copyError) {
        ::unlinkat(rootDir->get(), fileName.c_str(), 0);
        return failed(std::move(appRepoPath), *fetched.copyError);
    }

    MaybeError placed = placeApplication({rootDir->get(), root, archive.get(), fileName, app, appName});
    struct stat info {};
    if (!placed && ::fstat(archive.get(), &info) != 0) placed = Error{"stat " + archivePath + ": " + errnoText(errno)};
    ::unlinkat(rootDir->get(), fileName.c_str(), 0);
    if (placed) return failed(std::move(appRepoPath), *placed);
    // The install script runs from here: never from outside the root through a link in its place.
    auto appPath = applicationPath(rootDir->get(), root, appName);
    if (!appPath) return failed(std::move(appRepoPath), appPath.error());
    return {Download{*appPath, static_cast<int64_t>(info.st_size)}, std::move(appRepoPath)};
}

}  // namespace korvane::deploy
