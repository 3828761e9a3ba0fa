/*
 * Joins fixed parts around the asset code as given: "A1" gives /korvane/A1 for commands and
 * /korvane/A1/result for results.
 */
#include "protocol/topics.hpp"

namespace korvane {

namespace {
constexpr std::string_view kTopicRoot = "/korvane/";
constexpr std::string_view kResultLevel = "/result";
}  // namespace

std::string commandTopic(std::string_view assetCode) {
    std::string topic(kTopicRoot);
    topic += assetCode;
    return topic;
}

std::string resultTopic(std::string_view assetCode) { return commandTopic(assetCode).append(kResultLevel); }

}  // namespace korvane
