// The Docker Engine API client against a scripted daemon on a Unix socket: the exact requests the
// container operations send, and the answers a real daemon does not give (empty and oversized
// error bodies, a failing stop and remove). The real daemon's behaviour is covered black-box.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "model/console.hpp"
#include "model/docker_api.hpp"
#include "model/inference.hpp"
#include "support/ci.hpp"
#include "support/temp_dir.hpp"
#include "worker/client/http_client.hpp"
#include "worker/client/worker_run.hpp"

using namespace korvane;
using namespace korvane::model;

namespace {

// Returns a listening socket that the caller must close, or -1 if bind or listen fails.
int listenUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed above and at most size - 1 characters are copied, so the path stays
    // terminated. A longer path would be cut, so socket paths have to be short.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Serves one scripted answer per connection, in order, and records each request it read.
class ScriptedDaemon {
public:
    explicit ScriptedDaemon(std::vector<std::string> answers) : answers_(std::move(answers)) {
        socketPath_ = dir_.str() + "/docker.sock";
        // The socket is listening before the thread starts, so a client that connects at once
        // waits in the backlog instead of being refused.
        listener_ = listenUnix(socketPath_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDaemon() {
        // The thread uses the listener until it ends, so the order is stop, join, close. Waits in
        // the serving loop last at most 50 ms, after which it sees the flag.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    DockerClient client() const {
        // The socket is passed as DOCKER_HOST in a map of settings, so the process environment
        // isn't changed.
        auto client = makeDockerClient({{"DOCKER_HOST", "unix://" + socketPath_}});
        return *client;
    }
    std::vector<std::string> requests() {
        // The serving thread may be appending at the same moment, so a copy is made under the lock
        // instead of handing out a reference.
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    static bool readable(int fd) {
        // The short timeout lets callers come back to check their stop flag or deadline, where a
        // blocking accept or read would not return.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }

    // Head, then as many body bytes as Content-Length says; gives up after a few seconds.
    static std::string readRequest(int fd) {
        std::string data;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // npos stands for a length not yet known; no data reaches that size, so the loop goes on
        // until the head is complete.
        size_t need = std::string::npos;
        while (std::chrono::steady_clock::now() < deadline && data.size() != need) {
            if (!readable(fd)) continue;
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
            // The whole buffer is searched again after each read, because the blank line that ends
            // the head may be split between two reads.
            size_t end = data.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            size_t length = 0;
            size_t at = data.find("Content-Length: ");
            // 16 is the length of "Content-Length: ". The test against end keeps the same words
            // inside a body from being taken for the header. Without the header the length stays
            // 0, so the request ends with its head.
            if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
            // With the blank line found at 100 and a length of 20, the request is complete at 100
            // + 4 + 20 = 124 bytes.
            need = end + 4 + length;
        }
        return data;
    }

    void serve() {
        size_t next = 0;
        while (!stop_) {
            if (!readable(listener_)) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request = readRequest(fd);
            {
                // The request is recorded before its answer is sent, so a test that has received
                // the answer is sure to find the request in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            // Requests beyond the script get a 410, so a surplus request fails visibly instead of
            // hanging, and it is still recorded.
            const std::string& answer = next < answers_.size() ? answers_[next++] : kGone;
            for (size_t sent = 0; sent < answer.size();) {
                // A client may hang up in the middle of an oversized answer. MSG_NOSIGNAL turns
                // that into an error return, where SIGPIPE would end the whole test program. send
                // may also take only part of the data, hence the loop.
                ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(fd);
        }
    }

    inline static const std::string kGone = "HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n";
    // Declared first and so destroyed last, which keeps the directory in place while the other
    // members are torn down.
    test::TempDir dir_{"dockerapi"};
    std::string socketPath_;
    int listener_ = -1;
    std::vector<std::string> answers_;
    std::vector<std::string> requests_;
    std::mutex mutex_;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string answer(const std::string& statusLine, const std::string& contentType, const std::string& body) {
    std::string head = "HTTP/1.1 " + statusLine + "\r\n";
    // An empty content type leaves the header out altogether, as for answers without a body.
    if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Frames each piece as one HTTP chunk. The pieces must not be empty: a chunk of size 0 ends the
// body, and what follows it would not be read as part of it.
std::string chunked(const std::vector<std::string>& chunks) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    for (const auto& chunk : chunks) {
        // Chunk sizes are hexadecimal, so a piece of 31 bytes is announced as 1f.
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The + 2 keeps the line break after the last header. A search for "\r\nName: value\r\n" can then
// match the last header as well as the others.
std::string headerBlock(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 2); }
std::string bodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

class DockerApi : public ::testing::Test {
protected:
};

}  // namespace

TEST_F(DockerApi, ErrorTextsOfFailureAnswers) {
    const std::string url = "http://localhost/v1.43/containers/json?all=1";
    // The cases take the daemon's message from a JSON body, with blanks trimmed, and otherwise use
    // the body as it stands, also when it claims to be JSON but doesn't parse. An empty body
    // leaves nothing to quote, so the status and URL are reported. A body of exactly kMaxErrorBody
    // bytes already counts as too large.
    struct Case {
        std::string answer, error;
    } cases[] = {
        {answer("404 Not Found", "application/json", "{\"message\":\"  No such container: web\\n\"}"),
         "Error response from daemon: No such container: web"},
        {answer("400 Bad Request", "application/json; charset=utf-8", "{\"message\":\"conflict\"}"),
         "Error response from daemon: conflict"},
        {answer("500 Internal Server Error", "text/plain", "  page not found\n"),
         "Error response from daemon: page not found"},
        {answer("502 Bad Gateway", "application/json", "not json"), "Error response from daemon: not json"},
        {answer("400 Bad Request", "application/json", ""),
         "request returned 400 Bad Request for API route and version " + url +
             ", check if the server supports the requested API version"},
        {answer("500 Internal Server Error", "text/plain", std::string(kMaxErrorBody, 'x')),
         "request returned 500 Internal Server Error with a message (> 1048576 bytes) for API route and version " +
             url + ", check if the server supports the requested API version"},
    };
    // Answers are served in connection order, so they must be listed in the order in which the
    // loop below makes its requests.
    std::vector<std::string> answers;
    for (const auto& c : cases) answers.push_back(c.answer);
    ScriptedDaemon daemon(answers);
    DockerClient client = daemon.client();
    DockerCall call;
    call.path = "/containers/json";
    call.query = {{"all", "1"}};
    for (const auto& c : cases) {
        auto result = dockerRequest(client, call);
        ASSERT_FALSE(result.ok()) << c.error;
        EXPECT_EQ(result.error().message, c.error);
    }
    // One byte under the limit is still the daemon's message.
    ScriptedDaemon large({answer("500 Internal Server Error", "text/plain", std::string(kMaxErrorBody - 1, 'y'))});
    DockerClient largeClient = large.client();
    auto result = dockerRequest(largeClient, call);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Error response from daemon: " + std::string(kMaxErrorBody - 1, 'y'));
}

// The worker of a session counts its starts in a file: it is the real worker behind a wrapper.
class CountedWorker {
public:
    // The worker settings are shared by the process, so the old ones are kept here and put back by
    // the destructor.
    CountedWorker() : kept_(workerSettings()) {
        const std::string wrapper = dir_.str() + "/worker";
        // The script adds a line to the file and then becomes the real worker by exec, so the
        // worker keeps the process id and open descriptors it was started with. "$@" passes the
        // arguments on unchanged.
        std::ofstream(wrapper) << "#!/bin/sh\necho started >> " << dir_.str() << "/starts\nexec " << kept_.path
                               << " \"$@\"\n";
        ::chmod(wrapper.c_str(), 0755);
        // Everything but the path is copied, so the wrapped worker runs under the same settings as
        // before.
        WorkerSettings counted = kept_;
        counted.path = wrapper;
        setWorkerSettings(counted);
    }
    ~CountedWorker() { setWorkerSettings(kept_); }
    size_t starts() const {
        // If no worker has started yet the file doesn't exist, the stream fails to open and the
        // count is 0.
        std::ifstream in(dir_.str() + "/starts");
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

private:
    test::TempDir dir_{"dockerapi"};
    WorkerSettings kept_;
};

TEST_F(DockerApi, ASessionsRequestsShareOneWorkerUntilOneFails) {
    const std::string ok = answer("200 OK", "application/json", "[]");
    const std::string tooLarge = answer("500 Internal Server Error", "text/plain", std::string(kMaxErrorBody, 'x'));
    // The third answer is the one that breaks off its transfer; the fourth shows that the session
    // can still be used after that.
    ScriptedDaemon daemon({ok, ok, tooLarge, ok});
    DockerClient client = daemon.client();
    CountedWorker worker;
    DockerCall call;
    call.path = "/containers/json";
    {
        // The session lives in an inner scope, so it ends before CountedWorker restores the
        // settings and its directory with the wrapper goes away.
        DockerSession session(client);
        EXPECT_TRUE(session.request(call));
        EXPECT_TRUE(session.request(call));
        EXPECT_EQ(worker.starts(), 1u);
        // A receiver that stops the transfer ends that worker; the next request gets another.
        auto failed = session.request(call);
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().message.find("with a message (> 1048576 bytes)"), std::string::npos);
        EXPECT_TRUE(session.request(call));
        EXPECT_EQ(worker.starts(), 2u);
    }
    // Four calls gave four requests, so the failed one was not sent again by the new worker.
    EXPECT_EQ(daemon.requests().size(), 4u);
}

TEST_F(DockerApi, UnreachableDaemons) {
    test::TempDir dir("dockerapi");
    auto missing = makeDockerClient({{"DOCKER_HOST", "unix://" + dir.str() + "/none.sock"}});
    auto result = dockerRequest(*missing, DockerCall{});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              "Cannot connect to the Docker daemon at unix://" + dir.str() + "/none.sock. Is the docker daemon running?");

    // The socket is bound but never listens, so connects to its port are refused. Keeping it open
    // until the request is done stops another process from taking the port.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // a port nobody listens on
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the address is 0, which lets the kernel choose a free one; getsockname then
    // tells which it was.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string host = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    auto refused = makeDockerClient({{"DOCKER_HOST", host}});
    result = dockerRequest(*refused, DockerCall{});
    ::close(holder);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
}

// Root passes every permission check, so the refused connect is made by a child that is not root.
TEST_F(DockerApi, SocketRefusesAccess) {
    test::TempDir dir("dockerapi");
    // Any user may pass through the directory, so the refusal can come only from the mode of the
    // socket itself.
    ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
    std::string path = dir.str() + "/docker.sock";
    int listener = listenUnix(path);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // Only root can switch to another user, as the child does below.
    if (::geteuid() != 0) KORVANE_CANNOT_RUN_HERE("needs root to hand the socket to another user");
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. The exit codes tell the failures apart: 3 for switching the user, 4 for
        // writing the result.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        auto client = makeDockerClient({{"DOCKER_HOST", "unix://" + path}});
        auto result = dockerRequest(*client, DockerCall{});
        // Assertions in the child would not reach the parent's results, so the text goes back
        // through the pipe. The child leaves by _exit, which also keeps it from running the
        // destructor that belongs to the parent's directory.
        std::string text = result.ok() ? "ok" : result.error().message;
        ssize_t written = ::write(pipeFds[1], text.data(), text.size());
        ::_exit(written > 0 ? 0 : 4);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buf[512];
    // read returns 0 only when no write end is open any more, which is why the parent closes its
    // own copy above. Reading comes before waitpid, so a child with much to write can't block on a
    // full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(listener);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, "permission denied while trying to connect to the Docker daemon socket at unix://" + path +
                        ": connect to " + path + ": permission denied");
}

TEST_F(DockerApi, CreateSendsPullCreateAndStart) {
    // The answers stand in the order pull, create, start. The pull's chunks cut a JSON line in the
    // middle, "Down" and "loading", so a receiver that takes a chunk for a whole line would show
    // it.
    ScriptedDaemon daemon({
        chunked({"{\"status\":\"Pulling from team/model\",\"id\":\"2\"}\r\n{\"status\":\"Down", "loading\"}\r\n",
                 "{\"status\":\"Digest: sha256:ab\"}\r\n"}),
        answer("201 Created", "application/json", "{\"Id\":\"c0ffee\",\"Warnings\":[]}"),
        answer("204 No Content", "", ""),
    });
    // Fractions are dropped: 8080.9 is sent as 8080 and 80.2 as 80. The first two entries
    // therefore name the same container port and must end up as two bindings under "80/tcp".
    Json ports = Json::parse(R"([{"hostPort": 8080.9, "containerPort": 80, "protocol": "tcp"},
                                 {"hostPort": 8081, "containerPort": 80.2, "protocol": "tcp"},
                                 {"hostPort": 8443, "containerPort": 443, "protocol": "tcp"}])");
    Json env = Json::parse(R"({"MODEL": "resnet", "A": "x=y"})");
    testing::internal::CaptureStdout();
    auto outcome = InferenceCreate(daemon.client(), "team/model:2", "m 1", ports, env);
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(*outcome, "Create Container: m 1");
    // The pull progress is passed on byte for byte, line ends included, whatever the chunk borders
    // were.
    EXPECT_EQ(out, "{\"status\":\"Pulling from team/model\",\"id\":\"2\"}\r\n{\"status\":\"Downloading\"}\r\n"
                   "{\"status\":\"Digest: sha256:ab\"}\r\n");
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The reference is split at its tag: "team/model:2" becomes fromImage and tag, and the slash
    // is escaped because it stands in a query.
    EXPECT_TRUE(requests[0].starts_with("POST /v1.43/images/create?fromImage=team%2Fmodel&tag=2 HTTP/1.1\r\n"))
        << requests[0];
    std::string pullHead = headerBlock(requests[0]);
    EXPECT_NE(pullHead.find("\r\nHost: localhost\r\n"), std::string::npos) << pullHead;
    // The header is sent even without credentials, with nothing after the colon.
    EXPECT_NE(pullHead.find("\r\nX-Registry-Auth:\r\n"), std::string::npos) << pullHead;
    EXPECT_NE(pullHead.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << pullHead;
    EXPECT_EQ(bodyOf(requests[0]), "");

    EXPECT_TRUE(requests[1].starts_with("POST /v1.43/containers/create?name=m+1 HTTP/1.1\r\n")) << requests[1];
    EXPECT_NE(headerBlock(requests[1]).find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    // Parsed trees are compared, so the order of object members is free. The order of arrays
    // counts: the variables come sorted by name, and the bindings keep the order of the port list.
    EXPECT_EQ(Json::parse(bodyOf(requests[1])), Json::parse(R"({
        "Image": "team/model:2",
        "Env": ["A=x=y", "MODEL=resnet"],
        "ExposedPorts": {"80/tcp": {}, "443/tcp": {}},
        "HostConfig": {"PortBindings": {
            "80/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8080"}, {"HostIp": "0.0.0.0", "HostPort": "8081"}],
            "443/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8443"}]}},
        "NetworkingConfig": null})"));
    // The id in the path comes from the create answer, not from the name the container was given.
    EXPECT_TRUE(requests[2].starts_with("POST /v1.43/containers/c0ffee/start HTTP/1.1\r\n")) << requests[2];
}

TEST_F(DockerApi, CreateWithNothingToPublish) {
    // The pull answers with no progress at all, and the start with 304, which Docker gives for a
    // container that already runs. Neither counts as a failure.
    ScriptedDaemon daemon({chunked({}), answer("201 Created", "application/json", "{\"Id\":\"1d\"}"),
                           answer("304 Not Modified", "", "")});
    auto outcome = InferenceCreate(daemon.client(), "nginx", "m1", Json::array(), Json::object());
    EXPECT_TRUE(outcome.ok());
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Without a tag the pull asks for "latest", whereas the create request below keeps the image
    // as it was given.
    EXPECT_TRUE(requests[0].starts_with("POST /v1.43/images/create?fromImage=nginx&tag=latest HTTP/1.1\r\n"));
    // With no ports ExposedPorts is left out, while PortBindings stays as an empty object.
    EXPECT_EQ(Json::parse(bodyOf(requests[1])),
              Json::parse(R"({"Image": "nginx", "Env": [], "HostConfig": {"PortBindings": {}},
                              "NetworkingConfig": null})"));
}

TEST_F(DockerApi, DeleteStopsAndRemovesTheFirstMatchWhateverTheyAnswer) {
    // The name must match whole after its slash, so "/web-1" is passed over, as is an entry
    // without names. Two later entries are called "/web", and the first of them is the one to be
    // removed.
    const std::string list = R"([
        {"Id": "aaaaaaaaaaaa1111", "Names": ["/web-1"], "Image": "team/model:2"},
        {"Id": "short", "Names": [], "Image": "odd"},
        {"Id": "bbbbbbbbbbbb2222", "Names": ["/web", "/alias"], "Image": "nginx"},
        {"Id": "cccccccccccc3333", "Names": ["/web"], "Image": "later"}])";
    ScriptedDaemon daemon({
        answer("200 OK", "application/json", list),
        answer("500 Internal Server Error", "application/json", "{\"message\":\"cannot stop\"}"),
        answer("409 Conflict", "application/json", "{\"message\":\"cannot remove\"}"),
    });
    testing::internal::CaptureStdout();
    auto outcome = InferenceDelete(daemon.client(), "web");
    std::string out = testing::internal::GetCapturedStdout();

    // Failures to stop or remove are printed but not returned, so the caller still gets the
    // success message. The remove is sent even though the stop failed.
    EXPECT_EQ(outcome.message, "Remove Container: web");
    EXPECT_FALSE(outcome.error);
    // Ids are cut to ten characters, and a shorter one is printed as it is. The listing ends at
    // the match, so the fourth container doesn't appear.
    EXPECT_EQ(out,
              "aaaaaaaaaa team/model:2\n"
              "short odd\n"
              "bbbbbbbbbb nginx\n"
              "[INFO] Get web / web-> Remove\n"
              "[ERROR] Container Stop  Error response from daemon: cannot stop\n"
              "[ERROR] Container Remove  Error response from daemon: cannot remove\n");
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].starts_with("GET /v1.43/containers/json?all=1 HTTP/1.1\r\n")) << requests[0];
    EXPECT_TRUE(requests[1].starts_with("POST /v1.43/containers/bbbbbbbbbbbb2222/stop HTTP/1.1\r\n"));
    EXPECT_TRUE(requests[2].starts_with("DELETE /v1.43/containers/bbbbbbbbbbbb2222 HTTP/1.1\r\n"));
    // The DELETE has no body, so it must not announce a content type.
    EXPECT_EQ(headerBlock(requests[2]).find("Content-Type"), std::string::npos) << requests[2];
}

TEST_F(DockerApi, DeleteOutcomesWithoutAMatch) {
    // "/Web" differs from "web" only in case, which shows that names are compared exactly.
    ScriptedDaemon daemon({
        answer("200 OK", "application/json", R"([{"Id": "0123456789ab", "Names": ["/Web"], "Image": "x"}])"),
        answer("500 Internal Server Error", "application/json", "{\"message\":\"list broke\"}"),
    });
    testing::internal::CaptureStdout();
    auto notFound = InferenceDelete(daemon.client(), "web");
    auto failed = InferenceDelete(daemon.client(), "web");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(notFound.message, "");
    ASSERT_TRUE(notFound.error);
    EXPECT_EQ(notFound.error->message, "Not found container.");
    // The kind lets a caller tell a missing container from a failed list request without comparing
    // texts.
    EXPECT_EQ(notFound.error->kind, ErrorKind::NotFound);
    EXPECT_EQ(failed.message, "Failed get container");
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message, "Error response from daemon: list broke");
    EXPECT_EQ(failed.error->kind, ErrorKind::Failed);
    EXPECT_EQ(out, "0123456789 x\n[ERROR] Container List  Error response from daemon: list broke\n");
}

// Refused options and references cost no request: nothing reaches the daemon.
TEST_F(DockerApi, CreateRefusesBadReferencesAndOptionsBeforeAnyRequest) {
    // The script is empty, so a request that did get through would be answered with 410 and
    // recorded, and the last check would fail.
    ScriptedDaemon daemon({});
    Json okPorts = Json::array(), okEnv = Json::object();
    // An empty line stands for the usual "Container Create" output, which the loop fills in from
    // the error text. The bad image name has its own line because it is reported as a pull
    // failure. Entry numbers in the messages count from 0, so a fault in the second port is "entry
    // 1".
    struct Case {
        std::string image;
        Json ports, env;
        std::string error, line;
    } cases[] = {
        {"Team/model", okPorts, okEnv, "invalid reference format: repository name must be lowercase",
         "[ERROR] imagePull  invalid reference format: repository name must be lowercase\n"},
        {"m", Json::parse(R"([{"hostPort": 1, "containerPort": 70000, "protocol": "tcp"}])"), okEnv,
         "invalid port entry 0: \"containerPort\" 70000 is not a port number from 0 to 65535", ""},
        {"m", Json::parse(R"([{"hostPort": 1, "containerPort": -1, "protocol": "tcp"}])"), okEnv,
         "invalid port entry 0: \"containerPort\" -1 is not a port number from 0 to 65535", ""},
        {"m", Json::parse(R"([{"hostPort": 1, "containerPort": 2, "protocol": "tcp"}, 7])"), okEnv,
         "invalid port entry 1: an object with \"hostPort\", \"containerPort\" and \"protocol\" expected, got number",
         ""},
        {"m", Json::parse(R"([{"hostPort": "80", "containerPort": 2, "protocol": "tcp"}])"), okEnv,
         "invalid port entry 0: \"hostPort\" must be a number", ""},
        {"m", Json::parse(R"([{"hostPort": 1e300, "containerPort": 2, "protocol": "tcp"}])"), okEnv,
         "invalid port entry 0: \"hostPort\" is out of range", ""},
        {"m", Json::parse(R"([{"hostPort": 1, "containerPort": 2}])"), okEnv,
         "invalid port entry 0: \"protocol\" must be a text", ""},
        {"m", okPorts, Json::parse(R"({"N": 1})"),
         "invalid environment variable \"N\": a text value expected, got number", ""},
        {"m", okPorts, Json::parse(R"({"N": null})"),
         "invalid environment variable \"N\": a text value expected, got null", ""},
    };
    // Taken by non-const reference because the loop completes the expected line in place.
    for (auto& c : cases) {
        if (c.line.empty()) c.line = "[ERROR] Container Create  " + c.error + "\n";
        testing::internal::CaptureStdout();
        auto outcome = InferenceCreate(daemon.client(), c.image, "m1", c.ports, c.env);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(outcome.ok()) << c.error;
        EXPECT_EQ(outcome.error().message, c.error);
        EXPECT_EQ(outcome.error().kind, ErrorKind::Failed);
        EXPECT_EQ(out, c.line);
    }
    // Checked once at the end, so it covers all the cases above together.
    EXPECT_TRUE(daemon.requests().empty());
}

TEST(StdoutLineCopy, WholeLinesPerWriteAndNothingLost) {
    testing::internal::CaptureStdout();
    StdoutLineCopy copy;
    // The chunks cut lines apart: "a" and "b\r\n" form one line, "d" and "e\n" another, and the
    // empty chunk adds nothing. "tail" has no line end, so finish() is the last chance for it to
    // come out.
    for (std::string_view chunk : {"a", "b\r\nc\nd", "", "e\n", "tail"}) copy.add(chunk);
    copy.finish();
    // A single text longer than kMaxHeld and without a line break must still come out whole. It
    // also shows that the object can be used again after finish().
    copy.add(std::string(StdoutLineCopy::kMaxHeld + 5, 'z'));
    copy.finish();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ab\r\nc\nde\ntail" + std::string(StdoutLineCopy::kMaxHeld + 5, 'z'));
}

TEST(DockerQuery, EncodedInKeyOrder) {
    // The pairs are given with tag first and come out sorted by key, which makes the request line
    // predictable.
    EXPECT_EQ(encodeQuery({{"tag", "2"}, {"fromImage", "127.0.0.1:5000/team/model"}}),
              "fromImage=127.0.0.1%3A5000%2Fteam%2Fmodel&tag=2");
    // A blank becomes "+" and "é" is escaped as its two UTF-8 bytes, while "~" needs no escape.
    EXPECT_EQ(encodeQuery({{"name", "a b&c=d~é"}}), "name=a+b%26c%3Dd~%C3%A9");
    // In a path "+" would be a literal plus sign, so the blank becomes %20. The slash is escaped
    // too, which keeps the text a single path segment.
    EXPECT_EQ(pathEscape("a b/c"), "a%20b%2Fc");
}
