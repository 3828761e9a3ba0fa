/*
 * Matches incoming results to the devices a command went to and decides when each device has said
 * enough. The constructor gives each device a request id and indexes it. accept() finds the device
 * by that id, stores the result and has isComplete() judge the stored results under the rule,
 * which outcome() and primaryResult() apply again when reading them. markSent() has to precede
 * accept() for a device, since elapsed is counted from sentAt.
 */
#include "ctl/answers.hpp"

#include "protocol/keys.hpp"

namespace korvane::ctl {
namespace {

// Matters for ReadBackOnly, where a second result need not complete the device: after four results
// without a read-back the device stays incomplete and further ones are dropped.
constexpr size_t kMaxResultsPerDevice = 4;

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

int statusCode(const Json& result) {
    const Json* status = member(result, key::status);
    const Json* code = status ? member(*status, key::statusCode) : nullptr;
    // 0 stands for a missing or non-integer code, so a malformed record cannot pass for a 404.
    return code && code->is_number_integer() ? code->get<int>() : 0;
}

}  // namespace

bool succeeded(const Json& result) {
    const Json* status = member(result, key::status);
    const Json* succeed = status ? member(*status, key::succeed) : nullptr;
    return succeed && succeed->is_number_integer() && succeed->get<long long>() == 1;
}

AnswerBook::AnswerBook(const std::vector<std::string>& devices, Answers rule, const std::string& requestIdPrefix)
    : rule_(rule) {
    devices_.reserve(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        DeviceAnswer answer;
        answer.device = devices[i];
        answer.requestId = requestIdPrefix + "-" + std::to_string(i + 1);
        // Ids count from 1, indexes from 0: prefix "ab" with two devices maps "ab-1" to 0 and
        // "ab-2" to 1.
        byRequestId_.emplace(answer.requestId, i);
        devices_.push_back(std::move(answer));
    }
}

void AnswerBook::markSent(size_t index, SteadyClock::time_point when) { devices_[index].sentAt = when; }

void AnswerBook::markSendFailed(size_t index, std::string error) { devices_[index].sendError = std::move(error); }

std::optional<size_t> AnswerBook::accept(std::string_view topic, Json result, SteadyClock::time_point when) {
    const Json* id = member(result, key::requestId);
    if (!id || !id->is_string()) return std::nullopt;
    auto found = byRequestId_.find(id->get_ref<const std::string&>());
    if (found == byRequestId_.end()) return std::nullopt;
    DeviceAnswer& answer = devices_[found->second];
    // A device sends at most two results for a command; anyone else may publish on its topic,
    // so what is kept per device is bounded.
    if (answer.complete || answer.results.size() >= kMaxResultsPerDevice || topic != resultTopic(answer.device))
        return std::nullopt;
    answer.results.push_back(std::move(result));
    answer.elapsed = when - answer.sentAt;
    answer.complete = isComplete(answer);
    return found->second;
}

bool AnswerBook::isComplete(const DeviceAnswer& answer) const {
    const std::vector<Json>& results = answer.results;
    if (results.empty()) return false;
    if (rule_ == Answers::ReadBackOnly) {
        for (const Json& result : results)
            if (isReadBack(result)) return true;
        return false;
    }
    if (results.size() >= 2) return true;
    // A change the device does not know (404) comes without a read-back.
    if (rule_ == Answers::ChangeAndReadBack && statusCode(results.front()) == 404) return true;
    return !followedByReadBack(readBackRule(rule_), succeeded(results.front()));
}

size_t AnswerBook::settled() const {
    size_t count = 0;
    for (const DeviceAnswer& answer : devices_)
        if (answer.complete || answer.sendError) ++count;
    return count;
}

// The pointer leads into the device's results vector, so a later accept() for that device may
// invalidate it.
const Json* AnswerBook::primaryResult(size_t index) const {
    const std::vector<Json>& results = devices_[index].results;
    if (results.empty()) return nullptr;
    if (rule_ == Answers::ReadBackOnly) {
        for (const Json& result : results)
            if (isReadBack(result)) return &result;
        return nullptr;
    }
    return &results.front();
}

Outcome AnswerBook::outcome(size_t index) const {
    const DeviceAnswer& answer = devices_[index];
    if (!answer.complete) return Outcome::NoAnswer;
    // Under this rule a complete device holds a read-back, which is why primaryResult() cannot be
    // null here.
    if (rule_ == Answers::ReadBackOnly) return succeeded(*primaryResult(index)) ? Outcome::Succeeded : Outcome::Failed;
    for (const Json& result : answer.results)
        if (!succeeded(result)) return Outcome::Failed;
    return Outcome::Succeeded;
}

}  // namespace korvane::ctl
