// The process's life: what start-up opened and closes again, and the stop signal.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvane {

// What start-up has opened so far, closed in reverse order at an orderly stop or a status-2 stop.
class Shutdown {
public:
    void push(std::function<void()> close) { closes_.push_back(std::move(close)); }

    // Closes everything in reverse order, then ends the process at once: threads that are still
    // carrying out commands are abandoned, and no static destructor races them.
    [[noreturn]] void closeAllAndExit(int status);

    // A failed start-up step: close what is open, write the error's text to standard error,
    // end with status 2.
    [[noreturn]] void stopWithStatus2(const Error& error);

private:
    std::vector<std::function<void()>> closes_;
};

// A failed MQTT connection or subscription ends the process at once, closing nothing.
[[noreturn]] void exitAtOnce(int status);

// SIGINT, blocked in every thread from the moment the queue opens, so a signal that arrives
// while start-up still runs is kept for the final wait. Threads made later inherit the mask;
// child processes get an empty one from the process runner.
class StopSignalQueue {
public:
    static Expected<StopSignalQueue> open();
    void wait() const;
    void close();

private:
    int fd_ = -1;
};

}  // namespace korvane
