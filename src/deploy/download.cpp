// Fetching an application archive over HTTP and unpacking it into the application root.
#include "deploy/download.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>

#include "common/paths.hpp"
#include "common/proxy.hpp"
#include "deploy/deploy.hpp"
#include "deploy/space.hpp"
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
    MaybeError roomError;     // a 200 whose body would not fit: refused before its first byte
};

// Called with the head of a 200 before its body is taken; an error stops the transfer there.
using BodyGate = std::function<MaybeError(const HttpResponse& head)>;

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

// One GET of url, following redirects ourselves. Only the body of a final 200 that passes the
// gate reaches fd.
Fetched fetchArchive(const std::string& url, const UrlParts& parts, int fd, const std::string& archivePath,
                     long stallSeconds, const BodyGate& gate) {
    Environment env = currentEnvironment();
    std::string currentUrl = url;
    UrlParts current = parts;
    std::string target;
    for (int redirects = 0;; ++redirects) {
        HttpRequest request = archiveRequest(currentUrl, current, env, stallSeconds);
        request.requestTarget = target;
        Fetched fetched;
        request.onHead = [&](const HttpResponse& head) {
            if (head.status != 200) return false;
            fetched.roomError = gate(head);
            return !fetched.roomError;
        };
        request.bodyFd = fd;  // the worker writes the body straight into the file
        HttpResult result = httpPerform(request);
        fetched.response = result.response;
        if (fetched.roomError) return fetched;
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

// Each name becomes one path component below the application root, and none may take a name of
// the agent's own there (a staging directory, a download): an archive file named like the
// staging directory of its own application would otherwise share its lock.
MaybeError checkNames(const std::string& app, const std::string& appName, const std::string& fileName) {
    struct Named {
        const char* what;
        const std::string& value;
    };
    for (const Named& named : {Named{"application name", appName}, Named{"archive directory name", app},
                               Named{"archive file name", fileName}}) {
        const std::string unusable = std::string("unusable ") + named.what + " \"" + named.value + "\": ";
        if (!isSinglePathComponent(named.value)) return Error{unusable + "it must be one path component"};
        if (named.value.starts_with(kAgentPrefix))
            return Error{unusable + "names beginning with " + std::string(kAgentPrefix) + " are the agent's own"};
    }
    return std::nullopt;
}

// The gate of a download's body: a length that would leave less than the reserve free refuses
// the download before its first byte; a length that fits is taken on the disk at once
// (posix_fallocate), so a disk that fills meanwhile fails the download here and not half way.
// A response without a length (chunked, or compressed in transit) is taken as it comes.
BodyGate roomGate(int rootFd, const std::string& root, int archiveFd, const std::string& fileName,
                  std::optional<uint64_t> reserve, bool& preallocated) {
    return [=, &root, &fileName, &preallocated](const HttpResponse& head) -> MaybeError {
        if (head.contentLength <= 0) return std::nullopt;
        const auto length = static_cast<uint64_t>(head.contentLength);
        auto room = diskRoomOf(rootFd, root, reserve);
        if (!room) return room.error();
        if (auto err = checkRoomFor(fileName, length, *room)) return err;
        int err = ::posix_fallocate(archiveFd, 0, static_cast<off_t>(length));
        if (err == ENOSPC || err == EFBIG) return Error{"download " + fileName + ": " + errnoText(err)};
        // A file system that cannot preallocate (err otherwise) still takes the body as it comes.
        preallocated = err == 0;
        return std::nullopt;
    };
}

// The private download file, removed when the download is done with, on every path.
class DownloadFile {
public:
    DownloadFile(int rootFd, std::string name) : rootFd_(rootFd), name_(std::move(name)) {}
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    ~DownloadFile() {
        if (fd_.valid()) ::unlinkat(rootFd_, name_.c_str(), 0);
    }

    // Creates it, emptying what a cut deployment of the same archive file name left.
    // O_NOFOLLOW: nothing of that name is written through.
    MaybeError open(const std::string& shownPath) {
        int fd = ::openat(rootFd_, name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return Error{"open " + shownPath + ": " + errnoText(errno)};
        fd_.reset(fd);
        return std::nullopt;
    }
    int get() const { return fd_.get(); }

private:
    int rootFd_;
    std::string name_;
    UniqueFd fd_;
};

// A preallocated archive file keeps only the bytes that arrived: a body compressed in transit
// arrives longer or shorter than its announced length.
MaybeError trimToWhatArrived(int fd, const std::string& shownPath) {
    off_t written = ::lseek(fd, 0, SEEK_CUR);
    if (written < 0 || ::ftruncate(fd, written) != 0) return Error{"truncate " + shownPath + ": " + errnoText(errno)};
    return std::nullopt;
}

// A directory the agent made is durable once the directory that names it is synced. Best effort:
// a root that is lost again is made again by the next deployment.
void syncParentDirectory(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (auto dir = openDirectory(parent)) ::fsync(dir->get());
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
    // One level only; what fails here shows in the next step.
    if (::mkdir(root.c_str(), 0777) == 0) syncParentDirectory(root);
    auto rootDir = openDirectory(root);
    if (!rootDir) {
        procLog.Error.Println("fileDownload file creation error: ", rootDir.error());
        return failed(std::move(appRepoPath), rootDir.error());
    }
    // The archive goes to a private name in the root, so that no archive file name can meet an
    // application or a directory of the root. It is removed on every path and, after a power cut,
    // emptied by the next deployment of that archive file name; it is not synced, as it never
    // outlives the deployment.
    const std::string privateName = downloadName(fileName);
    const std::string archivePath = root + "/" + privateName;
    // Deployments that name the same archive file take turns: each empties and fills it.
    FileLock archiveLock(rootDir->get(), privateName, kDeploymentLockPatience);
    if (!archiveLock.held()) return failed(std::move(appRepoPath), lockTimeout(archivePath));
    DownloadFile archive(rootDir->get(), privateName);
    if (auto err = archive.open(archivePath)) {
        procLog.Error.Println("fileDownload file creation error: ", *err);
        return failed(std::move(appRepoPath), *err);
    }

    bool preallocated = false;
    Fetched fetched =
        fetchArchive(fullURLFile, *parts, archive.get(), archivePath, place.stallSeconds,
                     roomGate(rootDir->get(), root, archive.get(), fileName, place.reserveBytes, preallocated));
    if (fetched.roomError) return failed(std::move(appRepoPath), *fetched.roomError);
    if (fetched.requestError) {
        procLog.Error.Println("fileDownload URL get file error: ", *fetched.requestError);
        return failed(std::move(appRepoPath), *fetched.requestError);
    }
    if (fetched.response.status != 200)
        return failed(std::move(appRepoPath), Error{"Download error: " + statusText(fetched.response)});
    // Half an archive can unpack into half an application that then installs "successfully".
    if (fetched.copyError) return failed(std::move(appRepoPath), *fetched.copyError);
    if (preallocated)
        if (auto err = trimToWhatArrived(archive.get(), archivePath)) return failed(std::move(appRepoPath), *err);

    struct stat info {};
    if (::fstat(archive.get(), &info) != 0)
        return failed(std::move(appRepoPath), Error{"stat " + archivePath + ": " + errnoText(errno)});
    if (MaybeError placed = placeApplication({rootDir->get(), root, archive.get(), fileName, app, appName}))
        return failed(std::move(appRepoPath), *placed);
    // The install script runs from here: never from outside the root through a link in its place.
    auto appPath = applicationPath(rootDir->get(), root, appName);
    if (!appPath) return failed(std::move(appRepoPath), appPath.error());
    return {Download{*appPath, static_cast<int64_t>(info.st_size)}, std::move(appRepoPath)};
}

}  // namespace korvane::deploy
