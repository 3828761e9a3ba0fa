// korvanectl: sends one command to many devices over the management broker, the way the server
// does, and waits for their answers. See korvanectl --help and korvanectl(1).
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>

#include "common/text.hpp"
#include "ctl/answers.hpp"
#include "ctl/command_line.hpp"
#include "ctl/report.hpp"
#include "mqtt/session.hpp"
#include "protocol/keys.hpp"
#include "protocol/topics.hpp"

namespace korvane::ctl {
namespace {

// Pairs the message with its exit status, because one step can fail in two ways: a file that
// cannot be read (66) or contents that are wrong (64). execute prints the text and returns the
// status.
struct Failure {
    int status;
    std::string text;
};

// A file the command line names; "-" is standard input.
Expected<std::string> readInput(const std::string& path) { return readWholeFile(path == "-" ? "/dev/stdin" : path); }

// The password comes from a file or the environment, never from an argument: arguments show
// in the process list.
Expected<std::string> password(const Connection& connection, const Environment& env) {
    if (connection.passwordFile.empty()) return environmentValue(env, "KORVANE_MQTT_PASSWORD");
    auto text = readInput(connection.passwordFile);
    if (!text) return text.error();
    // Only the first line counts: a file holding "abc\r\n" gives "abc". With no line break
    // find_first_of returns npos, and substr then keeps the whole text.
    return text->substr(0, text->find_first_of("\r\n"));
}

// What the command line leaves to files: the devices of -f and the envelope of send.
std::optional<Failure> readInputs(Invocation& invocation) {
    std::vector<std::string> fromFiles;
    for (const std::string& path : invocation.deviceFiles) {
        auto text = readInput(path);
        if (!text) return Failure{kExitNoInput, text.error().message};
        auto devices = devicesFromText(*text);
        // devicesFromText sees only the text, so the path is put in front here to tell which of
        // several files is wrong.
        if (!devices) return Failure{kExitUsage, path + ": " + devices.error().message};
        fromFiles.insert(fromFiles.end(), devices->begin(), devices->end());
    }
    // Merged once, after the last file, so that duplicates across the command line and the files
    // are dropped together and a missing device is judged on the total.
    auto devices = mergeDevices(std::move(invocation.devices), std::move(fromFiles));
    if (!devices) return Failure{kExitUsage, devices.error().message};
    invocation.devices = std::move(*devices);
    if (!invocation.envelopeFile.empty()) {
        auto text = readInput(invocation.envelopeFile);
        if (!text) return Failure{kExitNoInput, text.error().message};
        auto request = requestFromEnvelope(*text);
        if (!request) return Failure{kExitUsage, request.error().message};
        // Replaces the envelope and its answering rule together. This has to happen before Run is
        // built, since Run hands the rule to its answer book.
        invocation.request = std::move(*request);
    }
    return std::nullopt;
}

// Drawn anew for each Run and handed to its answer book. "ctl-" and two groups of eight hex digits
// make 20 characters, which with the terminator fit the buffer.
std::string randomPrefix() {
    std::random_device device;
    char text[32];
    std::snprintf(text, sizeof text, "ctl-%08x%08x", device(), device());
    return text;
}

// No value means that lines are not cut: output to a file or pipe stays whole. A reported width of
// 0 counts as unknown too, because fitToWidth would turn every line into an empty one.
std::optional<size_t> terminalWidth(int fd) {
    winsize size{};
    if (!::isatty(fd) || ::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return size.ws_col;
}

// Everything the session's delivery thread and the waiting main thread share.
class Run {
public:
    Run(const Invocation& invocation)
        : invocation_(invocation),
          book_(invocation.devices, invocation.request.answers, randomPrefix()),
          width_(terminalWidth(STDOUT_FILENO)),
          progress_(::isatty(STDERR_FILENO) == 1) {
        for (const std::string& device : invocation.devices) codeWidth_ = std::max(codeWidth_, device.size());
    }

    // Called by the session for each incoming message. A payload that is not JSON is dropped
    // before the lock is taken; a result the book does not accept changes nothing and prints
    // nothing. With --json each accepted result may print a line, otherwise a device gets its line
    // once its answer is complete.
    void onMessage(const std::string& topic, const std::string& payload) {
        auto result = readJson(payload);
        if (!result) return;
        std::lock_guard lock(mutex_);
        // config get's refused change is how the read-back is asked for, not an answer.
        const bool shown = invocation_.json && (book_.rule() != Answers::ReadBackOnly || isReadBack(*result));
        // Copied before accept, which is given the result by move; the copy is what gets printed
        // if the book takes it.
        const Json copy = shown ? *result : Json();
        auto index = book_.accept(topic, std::move(*result), SteadyClock::now());
        if (!index) return;
        if (invocation_.json) {
            if (auto line = writeJson(copy); shown && line) printLine(*line);
        } else if (book_.at(*index).complete) {
            printLine(deviceLine(book_, *index, codeWidth_, invocation_.timeout, width_));
        }
        changed_.notify_all();
    }

    void onProblem(const Error& problem) {
        std::lock_guard lock(mutex_);
        clearProgress();
        std::fprintf(stderr, "korvanectl: %s\n", printable(problem.message).c_str());
    }

    void onFatal(const Error& failure) {
        // onProblem takes and releases mutex_ itself, so it must run before the lock below: the
        // mutex is not recursive.
        onProblem(failure);
        std::lock_guard lock(mutex_);
        lost_ = true;
        changed_.notify_all();
    }

    // Publishes the command to every device, each with its own request id.
    void send(mqtt::Session& session) {
        for (size_t i = 0; i < book_.size(); ++i) {
            Json envelope = invocation_.request.envelope;
            envelope[key::assetCode] = book_.at(i).device;
            envelope[key::requestId] = book_.at(i).requestId;
            auto text = writeJson(envelope);
            {
                std::lock_guard lock(mutex_);
                // Marked before publishing, because the answer may arrive on the delivery thread
                // before publish returns. The lock is let go before the publish, so answers from
                // earlier devices can be recorded meanwhile.
                book_.markSent(i, SteadyClock::now());
            }
            MaybeError failed = text ? session.publish(commandTopic(book_.at(i).device), *text) : text.error();
            if (failed) {
                std::lock_guard lock(mutex_);
                book_.markSendFailed(i, failed->message);
            }
        }
    }

    // Waits until every device has answered, the time is up or the session is gone for good.
    void wait() {
        // The time limit starts here, after the last publish, so connecting, subscribing and
        // sending do not use it up.
        const auto started = SteadyClock::now();
        const auto deadline = started + invocation_.timeout;
        std::unique_lock lock(mutex_);
        // The conditions are tested before the first wait, so answers that came in during send, or
        // a session already lost, are not missed.
        while (!book_.allSettled() && !lost_ && SteadyClock::now() < deadline) {
            if (progress_) {
                std::fprintf(stderr, "\r\033[K%s", progressLine(book_, SteadyClock::now() - started).c_str());
                std::fflush(stderr);
                progressShown_ = true;
            }
            // Wakes at least every 250 ms to redraw the elapsed time, and sooner when a message or
            // a fatal failure notifies. The min keeps the last wait from running past the
            // deadline.
            changed_.wait_until(lock, std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(250)));
        }
        clearProgress();
    }

    // Prints what onMessage could not: a line for each device whose answer is not complete. The
    // lock is still needed, as the session is alive and may deliver during the loop. The summary
    // is left out with --json so that standard output holds JSON lines only.
    int finish(SteadyClock::duration elapsed) {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < book_.size(); ++i) {
            if (book_.at(i).complete) continue;
            if (invocation_.json) printLine(noAnswerJson(book_, i, invocation_.timeout));
            else printLine(deviceLine(book_, i, codeWidth_, invocation_.timeout, width_));
        }
        if (!invocation_.json) printLine(summaryLine(book_, elapsed));
        return exitStatus(book_);
    }

private:
    // The caller holds mutex_. The progress line goes first, since stdout and stderr may be the
    // same terminal; the flush lets a reader on a pipe see each line at once.
    void printLine(const std::string& line) {
        clearProgress();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void clearProgress() {
        if (!progressShown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        progressShown_ = false;
    }

    // A reference, so the invocation must outlive the Run and stay unchanged: the delivery thread
    // reads it without a lock.
    const Invocation& invocation_;
    // Held for each change to book_, progressShown_ and lost_ and while Run writes output, so
    // lines from the two threads do not mix.
    std::mutex mutex_;
    std::condition_variable changed_;
    AnswerBook book_;
    std::optional<size_t> width_;
    bool progress_;
    bool progressShown_ = false;
    bool lost_ = false;
    size_t codeWidth_ = 0;
};

// Runs the steps in a fixed order: inputs, password, session options, connection, subscriptions,
// then send, wait and finish. Each early return comes before anything is published, so a failure
// up to that point leaves the devices without a command.
int execute(Invocation& invocation, const Environment& env) {
    if (auto failure = readInputs(invocation)) {
        std::fprintf(stderr, "korvanectl: %s\n", failure->text.c_str());
        return failure->status;
    }
    auto secret = password(invocation.connection, env);
    if (!secret) {
        std::fprintf(stderr, "korvanectl: %s\n", secret.error().message.c_str());
        return kExitNoInput;
    }
    const Connection& connection = invocation.connection;
    auto options = mqtt::sessionOptionsFor(connection.broker, connection.user, *secret,
                                           {connection.certificate, connection.key, connection.authority}, env);
    if (!options) {
        std::fprintf(stderr, "korvanectl: %s\n", options.error().message.c_str());
        return kExitUnavailable;
    }
    const auto started = SteadyClock::now();
    Run run(invocation);
    options->onMessage = [&run](std::string topic, std::string payload) { run.onMessage(topic, payload); };
    options->onProblem = [&run](const Error& problem) { run.onProblem(problem); };
    options->onFatal = [&run](const Error& failure) { run.onFatal(failure); };
    // Declared after run and so destroyed before it: the callbacks above hold a reference to run,
    // which must last as long as the session can call them.
    mqtt::Session session(std::move(*options));
    if (auto err = session.connect()) {
        std::fprintf(stderr, "korvanectl: %s: %s\n", invocation.connection.broker.c_str(), err->message.c_str());
        return kExitUnavailable;
    }
    // Subscribed before anything is sent: a device's answer can come at once.
    std::vector<std::shared_ptr<mqtt::SubscribeToken>> subscriptions;
    for (const std::string& device : invocation.devices) subscriptions.push_back(session.subscribe(resultTopic(device), 0));
    // One deadline shared by all subscriptions, so twenty devices together wait for at most one
    // timeout, not twenty.
    const auto subscribedBy = SteadyClock::now() + invocation.timeout;
    for (auto& token : subscriptions)
        if (auto err = token->waitUntil(subscribedBy)) {
            std::fprintf(stderr, "korvanectl: subscribe: %s\n", err->message.c_str());
            return kExitUnavailable;
        }
    run.send(session);
    run.wait();
    // Measured from before the connection was made, so the summary's time can exceed the timeout
    // even though wait keeps to it.
    return run.finish(SteadyClock::now() - started);
}

}  // namespace
}  // namespace korvane::ctl

int main(int argc, char** argv) {
    using namespace korvane::ctl;
    try {
        const korvane::Environment env = korvane::currentEnvironment();
        auto invocation = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), env);
        if (!invocation) {
            std::fprintf(stderr, "korvanectl: %s\nTry 'korvanectl --help'.\n", invocation.error().message.c_str());
            return kExitUsage;
        }
        // Help is answered before execute, so it needs neither devices nor a broker.
        if (invocation->help) {
            std::fputs(invocation->help->c_str(), stdout);
            return kExitSuccess;
        }
        return execute(*invocation, env);
    } catch (...) {
        std::fprintf(stderr, "korvanectl: %s\n", korvane::exceptionWhat(std::current_exception()));
        return kExitUnavailable;
    }
}
