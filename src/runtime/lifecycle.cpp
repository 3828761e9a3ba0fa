/*
 * Ends the process with or without closing what start-up opened, and turns SIGINT into something a
 * thread can wait for, by blocking its normal delivery and reading it from a descriptor.
 */
#include "runtime/lifecycle.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

#include "common/text.hpp"

namespace korvane {

void Shutdown::closeAllAndExit(int status) {
    // A close function must not call push, which could move the vector's elements under this loop.
    for (auto it = closes_.rbegin(); it != closes_.rend(); ++it) (*it)();
    closes_.clear();
    // _exit does not flush stdio, so buffered output would be lost without this.
    std::fflush(stdout);
    ::_exit(status);
}

void Shutdown::stopWithStatus2(const Error& error) {
    for (auto it = closes_.rbegin(); it != closes_.rend(); ++it) (*it)();
    closes_.clear();
    std::string line = error.message + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    std::fflush(stdout);
    ::_exit(2);
}

void exitAtOnce(int status) {
    std::fflush(stdout);
    ::_exit(status);
}

Expected<StopSignalQueue> StopSignalQueue::open() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // Left unblocked, SIGINT would take its default action and end the process instead of waiting
    // in the descriptor.
    if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr)) return Error{"block SIGINT: " + errnoText(err)};
    StopSignalQueue queue;
    queue.fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (queue.fd_ < 0) return Error{"signalfd: " + errnoText(errno)};
    return queue;
}

void StopSignalQueue::wait() const {
    signalfd_siginfo info{};
    for (;;) {
        ssize_t n = ::read(fd_, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return;
        // An interrupted read is tried again; any other failure ends the wait just as the signal
        // would.
        if (n < 0 && errno != EINTR) return;
    }
}

void StopSignalQueue::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace korvane
