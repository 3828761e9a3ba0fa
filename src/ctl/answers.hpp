// The answers korvanectl waits for: one request id per device, the results that carry it, and
// when a device has said all it will say about the command.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/command_line.hpp"
#include "formats/json.hpp"
#include "protocol/read_back.hpp"
#include "protocol/topics.hpp"

namespace korvane::ctl {

using SteadyClock = std::chrono::steady_clock;

// A device that is not complete when the wait ends did not answer (in full) in time.
enum class Outcome { Succeeded, Failed, NoAnswer };

struct DeviceAnswer {
    std::string device;
    std::string requestId;
    std::vector<Json> results;  // in the order they arrived
    std::optional<std::string> sendError;
    bool complete = false;
    SteadyClock::time_point sentAt{};
    SteadyClock::duration elapsed{};  // from sending to the last result
};

// Not thread-safe: the caller holds one lock around it.
class AnswerBook {
public:
    // Request ids are PREFIX-N, N the device's place: unique per device and command as long as
    // the prefix is unique per command (the caller draws it at random).
    AnswerBook(const std::vector<std::string>& devices, Answers rule, const std::string& requestIdPrefix);

    size_t size() const { return devices_.size(); }
    const DeviceAnswer& at(size_t index) const { return devices_[index]; }
    Answers rule() const { return rule_; }

    void markSent(size_t index, SteadyClock::time_point when);
    void markSendFailed(size_t index, std::string error);

    // A message from a result topic. Returns the device's place when the result is one of this
    // command's (its topic is the device's result topic and its request id the device's); a
    // result after the device is complete, or anyone else's, is not taken.
    std::optional<size_t> accept(std::string_view topic, Json result, SteadyClock::time_point when);

    // Complete devices and devices whose command could not be sent.
    size_t settled() const;
    bool allSettled() const { return settled() == devices_.size(); }

    Outcome outcome(size_t index) const;
    // The result that answers the command: the read-back for `config get`, else the first.
    const Json* primaryResult(size_t index) const;

private:
    bool isComplete(const DeviceAnswer& answer) const;

    Answers rule_;
    std::vector<DeviceAnswer> devices_;
    std::map<std::string, size_t, std::less<>> byRequestId_;
};

// Whether a result record reports success ("status" "succeed" 1).
bool succeeded(const Json& result);

}  // namespace korvane::ctl
