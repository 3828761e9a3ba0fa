#include "runtime/notify.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "runtime/log.hpp"

namespace korvane {

namespace {

// A whole positive number, or 0 for anything else.
unsigned long long positiveNumber(const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' ? number : 0;
}

// The variable's text, removed from the environment.
std::string takeVariable(const char* name) {
    std::string value = environmentVariable(name);
    ::unsetenv(name);
    return value;
}

// The notifier SIGTERM speaks through; set once on the main thread before the handler is.
const ServiceNotifier* terminationNotifier = nullptr;

void stoppingThenTerminate(int signal) {
    const int savedErrno = errno;
    (void)terminationNotifier->sendDatagram("STOPPING=1");  // no error text: nothing may allocate here
    errno = savedErrno;
    // Back to the default action (SA_RESETHAND did so on entry already; a sanitizer's own handler
    // may stand between), so that the signal ends the process as it did without a manager.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(signal, &defaultAction, nullptr);
    ::raise(signal);
}

}  // namespace

Expected<ServiceNotifier> ServiceNotifier::fromEnvironment() {
    const std::string address = takeVariable("NOTIFY_SOCKET");
    const unsigned long long timeoutUsec = positiveNumber(takeVariable("WATCHDOG_USEC"));
    const std::string forPid = takeVariable("WATCHDOG_PID");
    if (address.empty()) return ServiceNotifier{};
    // The manager may have asked another process of the service for the pings.
    const bool ours = forPid.empty() || positiveNumber(forPid) == static_cast<unsigned long long>(::getpid());
    return forAddress(address, std::chrono::microseconds(ours ? timeoutUsec : 0));
}

Expected<ServiceNotifier> ServiceNotifier::forAddress(std::string_view address,
                                                      std::chrono::microseconds watchdogTimeout) {
    const Error bad{"NOTIFY_SOCKET " + std::string(address) + ": not a socket path or abstract address"};
    if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) return bad;
    ServiceNotifier notifier;
    if (address.size() > sizeof notifier.address_.sun_path) return bad;
    notifier.address_.sun_family = AF_UNIX;
    std::memcpy(notifier.address_.sun_path, address.data(), address.size());
    if (address[0] == '@') notifier.address_.sun_path[0] = '\0';  // abstract: no terminator, the length counts
    notifier.addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    notifier.socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!notifier.socket_.valid()) return Error{"notification socket: " + errnoText(errno)};
    // A manager too busy to empty its queue must not hold the agent up for longer than this.
    const timeval deadline{static_cast<time_t>(kSendDeadline.count()), 0};
    if (::setsockopt(notifier.socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline) != 0)
        return Error{"notification socket: " + errnoText(errno)};
    notifier.watchdogTimeout_ = watchdogTimeout;
    return notifier;
}

bool ServiceNotifier::sendDatagram(std::string_view state) const noexcept {
    return !active() || ::sendto(socket_.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&address_), addressLength_) >= 0;
}

MaybeError ServiceNotifier::send(std::string_view state) const {
    if (!sendDatagram(state)) return Error{"notify " + std::string(state) + ": " + errnoText(errno)};
    return std::nullopt;
}

void ServiceNotifier::stoppingBeforeTermination() const {
    if (!active()) return;
    terminationNotifier = this;
    struct sigaction action {};
    action.sa_handler = stoppingThenTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGTERM, &action, nullptr);
}

// ---- the watchdog

struct Watchdog::State {
    std::mutex mutex;
    std::condition_variable changed;
    // Under mutex.
    bool stopping = false;
    unsigned long ticksSent = 0;
    unsigned long ticksBack = 0;
    std::chrono::steady_clock::time_point lastTickSent;
    bool tickLost = false;  // the probe failed to take the last tick: send another, ping not
};

Expected<std::unique_ptr<Watchdog>> Watchdog::start(const ServiceNotifier& notifier, Probe probe) {
    if (!notifier.active() || notifier.watchdogTimeout().count() <= 0) return std::unique_ptr<Watchdog>();
    std::unique_ptr<Watchdog> watchdog(new Watchdog(notifier, std::move(probe)));
    try {
        watchdog->thread_ = std::thread([self = watchdog.get()] { self->run(); });
    } catch (const std::system_error& e) {
        return Error{std::string("start watchdog: ") + e.what()};
    }
    return watchdog;
}

Watchdog::Watchdog(const ServiceNotifier& notifier, Probe probe)
    : notifier_(notifier), probe_(std::move(probe)), state_(std::make_shared<State>()) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Every half timeout: a ping if the last tick came back, then the next tick. A tick that is late
// stays the one looked for, so ticks never pile up in a loop that is stuck.
void Watchdog::run() {
    pthread_setname_np(pthread_self(), "watchdog");
    const auto interval = notifier_.watchdogTimeout() / 2;
    bool sendNext = true;
    for (;;) {
        if (sendNext && !sendTick()) {
            std::lock_guard lock(state_->mutex);
            state_->tickLost = true;
        }
        std::unique_lock lock(state_->mutex);
        const auto deadline = std::chrono::steady_clock::now() + interval;
        state_->changed.wait_until(lock, deadline, [&] { return state_->stopping; });
        if (state_->stopping) return;
        const bool back = state_->ticksBack == state_->ticksSent;
        sendNext = back || std::exchange(state_->tickLost, false);
        lock.unlock();
        ping(back);
    }
}

void Watchdog::ping(bool tickCameBack) {
    if (!tickCameBack) {
        // The threads the probe watches are stuck or far behind: no ping, and the manager
        // restarts the agent unless the tick comes back in time.
        std::chrono::steady_clock::time_point sent;
        {
            std::lock_guard lock(state_->mutex);
            sent = state_->lastTickSent;
        }
        const auto late = std::chrono::steady_clock::now() - sent;
        procLog.Error.Printf("watchdog: the last tick has not come back after %s ms; no ping\n",
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()));
        return;
    }
    if (auto err = notifier_.send("WATCHDOG=1")) procLog.Error.Println(*err);
}

// False when the probe could not take the tick (out of memory): nothing will bring it back.
bool Watchdog::sendTick() {
    unsigned long number;
    {
        std::lock_guard lock(state_->mutex);
        number = ++state_->ticksSent;
        state_->lastTickSent = std::chrono::steady_clock::now();
    }
    try {
        probe_([state = state_, number] {
            std::lock_guard lock(state->mutex);
            if (number == state->ticksSent) state->ticksBack = number;
        });
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace korvane
