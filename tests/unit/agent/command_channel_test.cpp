/*
 * Checks how a command's work gets its thread and its answer, and how a broker URL, settings and a
 * proxy variable become the command channel's options. The task tests measure the stack a command
 * needs, start detached threads and turn exceptions into answer records. Detached threads cannot
 * be joined, so they report through atomics that the test polls up to a deadline. The option tests
 * compare the fields, or the error message, that commandChannelOptions returns.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "agent/command_channel.hpp"
#include "control/control.hpp"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

// Each step adds two levels of nesting, an object and an array: nested(2, "1") gives
// {"a":[{"a":[1]}]}. That is why callers halve the depth limit.
std::string nested(int depth, const std::string& leaf) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":[";
    text += leaf;
    for (int i = 0; i < depth; ++i) text += "]}";
    return text;
}

// Runs work on a thread whose stack is a painted buffer of the command task's size and returns
// how many bytes of it were touched.
size_t stackBytesUsedBy(void (*work)()) {
    // The buffer is filled with one known value, so that a byte holding anything else must have
    // been written by the thread.
    constexpr unsigned char kPaint = 0xa5;
    std::vector<unsigned char> stack(kCommandTaskStackBytes, kPaint);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack.data(), stack.size());
    pthread_t thread;
    // A plain function pointer goes through the void* argument, so work can carry no captured
    // state. The check is an EXPECT because ASSERT needs a function that returns void.
    EXPECT_EQ(pthread_create(&thread, &attributes, [](void* arg) -> void* {
                  reinterpret_cast<void (*)()>(arg)();
                  return nullptr;
              }, reinterpret_cast<void*>(work)), 0);
    // The buffer is the thread's live stack: it may be scanned or freed only once the thread has
    // ended.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // Counts from the low end up to the first changed byte. If that byte is at offset 1000 of
    // 8000, the result is 7000; gaps that frames left unwritten above it count as used.
    size_t untouched = 0;
    while (untouched < stack.size() && stack[untouched] == kPaint) ++untouched;  // stacks grow down
    return stack.size() - untouched;
}

}  // namespace

// The deepest thing a command task does: read a payload nested to the JSON depth limit, carry
// the command out, and write a record nested just as deep.
TEST(CommandTask, StackIsEnoughForTheDeepestJsonAndACommand) {
    // An ASSERT that fails in this lambda returns from the lambda alone; the stack check after it
    // still runs.
    const size_t used = stackBytesUsedBy([] {
        // The envelope's own object adds one level around the nested value, hence the 1 taken off
        // half the limit.
        const std::string payload = "{\"cmdType\":\"noSuchType\",\"requestId\":\"r\",\"cmdInfo\":" +
                                    nested(kMaxJsonDepth / 2 - 1, "1") + "}";
        auto m = decodeEnvelope(payload);
        ASSERT_TRUE(m.ok()) << m.error().message;
        ControlResult answer = Control(ConfigInfo{"asset", "", ""}, *m, model::DockerClient{});
        ASSERT_TRUE(writeJson(answer.result).ok());

        auto bash = decodeEnvelope(R"({"cmdType":"bash","requestId":"r","cmdInfo":{"cmd":"echo hi"}})");
        ASSERT_TRUE(bash.ok());
        ASSERT_TRUE(writeJson(Control(ConfigInfo{"asset", "", ""}, *bash, model::DockerClient{}).result).ok());

        // Parses and writes a nested value on its own, this time with a string as the innermost
        // element.
        auto deep = readJson(nested(kMaxJsonDepth / 2 - 1, "\"x\""));
        ASSERT_TRUE(deep.ok()) << deep.error().message;
        ASSERT_TRUE(writeJson(*deep).ok());
    });
    std::printf("command task stack: %zu of %zu bytes used\n", used, kCommandTaskStackBytes);
    EXPECT_LT(used, kCommandTaskStackBytes / 2) << "less than half the stack must stay unused";
}

TEST(CommandTask, ThreadsStartDetachedAndRun) {
    std::atomic<int> ran{0};
    constexpr int kTasks = 200;
    // An empty optional means that the thread was started; a value would be the error.
    for (int i = 0; i < kTasks; ++i) ASSERT_FALSE(startCommandThread([&ran] { ++ran; }).has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends as soon as all 200 threads have counted, so the ten seconds are spent only on failure.
    while (ran < kTasks && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran, kTasks);
}

// Whatever a command's body throws becomes its 400 answer, naming the failure.
TEST(CommandTask, ExceptionBecomesTheCommandsFailureAnswer) {
    // The type, the subcommand and the request id given here must come back in each failure record
    // below.
    const CmdControl m{nullptr, "bash", "", "sub", "req-7"};
    // Standard exceptions add their what() text to the prefix, and for std::bad_alloc that is
    // expected to be the class name. The thrown int has no what(), so it gets a fixed text.
    const std::vector<std::pair<std::function<ControlResult()>, std::string>> cases = {
        {[]() -> ControlResult { throw std::bad_alloc(); }, "command task: std::bad_alloc"},
        {[]() -> ControlResult { throw std::runtime_error("broken"); }, "command task: broken"},
        {[]() -> ControlResult { throw 7; }, "command task: unknown exception"},
    };
    for (const auto& [body, errMsg] : cases) {
        SCOPED_TRACE(errMsg);
        ControlResult answer = answerCommand(m, "asset", body);
        // A failed command must not hand on a configuration result beside its record.
        EXPECT_FALSE(answer.configResult.has_value());
        const Json& record = answer.result;
        EXPECT_EQ(record["assetCode"], "asset");
        EXPECT_EQ(record["requestId"], "req-7");
        EXPECT_EQ(record["status"]["statusCode"], 400);
        EXPECT_EQ(record["status"]["succeed"], 0);
        EXPECT_EQ(record["status"]["errMsg"], errMsg);
        EXPECT_EQ(record["result"]["command"], "bash");
        EXPECT_EQ(record["result"]["subCommand"], "sub");
    }
    // A body that returns normally has its result passed on as it stands, with no status or asset
    // code added.
    ControlResult normal = answerCommand(m, "asset", [] {
        ControlResult done;
        done.result = Json{{"fine", 1}};
        return done;
    });
    EXPECT_EQ(normal.result, (Json{{"fine", 1}}));
}

// A body that throws on its own thread ends that thread, not the process: the next task runs.
TEST(CommandTask, ThrowingThreadBodyLeavesTheProcessRunning) {
    // An exception leaving a thread's start function would call std::terminate and end the whole
    // test program, so reaching the later checks is itself part of the proof.
    ASSERT_FALSE(startCommandThread([] { throw std::bad_alloc(); }).has_value());
    std::atomic<bool> ran{false};
    ASSERT_FALSE(startCommandThread([&ran] { ran = true; }).has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ran);
}

// With the time limits left at their defaults, the expected values are a 30 s keep-alive checked
// every 5 s, a 10 s ping timeout and a 30 s connect timeout.
TEST(CommandChannel, OptionsCarryAddressCredentialsProxyAndCertificates) {
    Settings settings;
    settings.mqttUser = "su";
    settings.mqttPassword = "sp";
    settings.mqttCertificate = "/c/device.pem";
    settings.mqttKey = "/c/device.key";
    settings.mqttAuthority = "/c/ca.pem";
    settings.mqttMaxPacketBytes = 4096;
    // The URL's own u:p must win over su and sp from the settings. The proxy is given as a bare
    // host and port, without a scheme.
    auto options = commandChannelOptions("tcp://u:p@127.0.0.1:1883", settings, {{"all_proxy", "127.0.0.1:1080"}});
    ASSERT_TRUE(options.ok()) << options.error().message;
    EXPECT_EQ(options->address.port, "1883");
    EXPECT_EQ(options->credentials.user, "u");
    EXPECT_EQ(options->credentials.password, "p");
    ASSERT_TRUE(options->proxy.has_value());
    EXPECT_EQ(options->proxy->port, "1080");
    EXPECT_EQ(options->tlsFiles.certificate, "/c/device.pem");
    EXPECT_EQ(options->tlsFiles.key, "/c/device.key");
    EXPECT_EQ(options->tlsFiles.authority, "/c/ca.pem");
    EXPECT_EQ(options->maxPacketBytes, 4096u);
    EXPECT_EQ(options->keepAlive, 30s);
    EXPECT_EQ(options->keepAliveCheck, 5s);
    EXPECT_EQ(options->pingTimeout, 10s);
    EXPECT_EQ(options->connectTimeout, 30s);

    // Failures are told apart by message: an unsupported scheme is named as such, while a port
    // that is not a number leaves no server to connect to.
    EXPECT_EQ(commandChannelOptions("amqp://h:5672", {}, {}).error().message, "unknown protocol");
    EXPECT_EQ(commandChannelOptions("tcp://h:x", {}, {}).error().message, "no servers defined to connect to");
}

// Shortened for tests; a keep-alive under the 5 s check is checked as often as it is due.
TEST(CommandChannel, OptionsCarryTheTimeLimitsOfTheSettings) {
    Settings settings;
    settings.mqttKeepAliveSeconds = 2;
    settings.mqttPingTimeoutSeconds = 1;
    settings.mqttConnectTimeoutSeconds = 3;
    auto options = commandChannelOptions("tcp://127.0.0.1:1883", settings, {});
    ASSERT_TRUE(options.ok()) << options.error().message;
    EXPECT_EQ(options->keepAlive, 2s);
    // The check interval is the smaller of the keep-alive and 5 s: 2 s here, but 5 s for the
    // default keep-alive of 30 s.
    EXPECT_EQ(options->keepAliveCheck, 2s);
    EXPECT_EQ(options->pingTimeout, 1s);
    EXPECT_EQ(options->connectTimeout, 3s);
}

// Checked for every transport, before any file is read: the pair is wrong wherever it is used.
TEST(CommandChannel, ACertificateWithoutItsKeyOrTheOtherWayRoundFails) {
    Settings certificateOnly;
    certificateOnly.mqttCertificate = "/c/device.pem";
    Settings keyOnly;
    keyOnly.mqttKey = "/c/device.key";
    // The plain tcp URL must fail just like the ssl one, although it has no use for a certificate.
    for (const char* url : {"tcp://127.0.0.1:1883", "ssl://127.0.0.1:8883"}) {
        SCOPED_TRACE(url);
        // The message starts with the half that is missing and gives the path of the half that is
        // set.
        EXPECT_EQ(commandChannelOptions(url, certificateOnly, {}).error().message,
                  "client key: not set beside client certificate /c/device.pem");
        EXPECT_EQ(commandChannelOptions(url, keyOnly, {}).error().message,
                  "client certificate: not set beside client key /c/device.key");
    }
}
