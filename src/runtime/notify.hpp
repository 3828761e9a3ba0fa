// The service manager's notification socket: start-up done (READY=1), stopping (STOPPING=1) and
// the watchdog's pings (WATCHDOG=1), each one datagram on the AF_UNIX socket NOTIFY_SOCKET names.
// Run by hand (no NOTIFY_SOCKET) the notifier sends nothing and no watchdog runs.
//
// Threading rule: the notifier is made on the main thread before any other thread starts, since
// it takes its variables out of the environment; afterwards it is only read, and send() may be
// called from any thread (it is one sendto() on a socket and an address made beforehand), and
// sendDatagram() also from a signal handler. The watchdog owns one thread, "watchdog", which only
// waits for its next deadline, hands a tick to the probe, and sends the ping; the tick comes back
// on whatever thread the probe passed it through.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace korvane {

class ServiceNotifier {
public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and removes them from the environment,
    // so that no child process (shell lines, install scripts) speaks for the agent. Without
    // NOTIFY_SOCKET: a notifier that sends nothing. Fails for an address that is neither a path
    // nor abstract ('@'), or too long, and when the socket cannot be made.
    static Expected<ServiceNotifier> fromEnvironment();

    // The notifier for address (a path, or '@' and an abstract name) whose manager asked for
    // watchdogTimeout (zero: no watchdog).
    static Expected<ServiceNotifier> forAddress(std::string_view address, std::chrono::microseconds watchdogTimeout);

    // Whether a service manager listens.
    bool active() const { return socket_.valid(); }

    // How long the manager waits for a ping before it restarts the agent; zero when it asked for
    // no watchdog, or asked another process (WATCHDOG_PID) for it.
    std::chrono::microseconds watchdogTimeout() const { return watchdogTimeout_; }

    // Sends state ("READY=1") as one datagram; nothing when inactive. Waits at most kSendDeadline
    // for room in the manager's queue.
    MaybeError send(std::string_view state) const;

    // The same without the error's text: false when the datagram could not go (errno says why).
    // Async-signal-safe.
    bool sendDatagram(std::string_view state) const noexcept;

    // From here on SIGTERM first tells the manager STOPPING=1, then ends the process as it always
    // did (the default action: no log line, nothing closed). Nothing when inactive. The notifier
    // must live until the process ends.
    void stoppingBeforeTermination() const;

    static constexpr std::chrono::seconds kSendDeadline{2};

private:
    UniqueFd socket_;
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    std::chrono::microseconds watchdogTimeout_{0};
};

// Pings the service manager (WATCHDOG=1) every half of its watchdog timeout, but only while the
// threads the probe passes a tick through make progress: a tick goes out, and the next ping is
// sent only if that tick has come back by then. At most one tick is on its way; when it does not
// come back the pings stop, and the manager restarts the agent one timeout after the last one.
class Watchdog {
public:
    // Called on the watchdog thread with a tick to pass through the watched threads; the last of
    // them calls it, on its own thread. It must not wait for them.
    using Probe = std::function<void(std::function<void()> tick)>;

    // Starts the watchdog thread, which sends a tick at once and looks for it half a timeout
    // later. Null when the notifier has no watchdog timeout. notifier must outlive the watchdog.
    static Expected<std::unique_ptr<Watchdog>> start(const ServiceNotifier& notifier, Probe probe);

    // Ends the thread and waits for it; a tick still on its way comes back to nobody.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    struct State;
    Watchdog(const ServiceNotifier& notifier, Probe probe);
    void run();
    void ping(bool tickCameBack);
    bool sendTick();

    const ServiceNotifier& notifier_;
    const Probe probe_;
    const std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace korvane
