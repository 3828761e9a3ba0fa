// The MQTT topics of a device: where its commands arrive and where its results go.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// /korvane/<asset code>: the device subscribes, the server publishes commands.
std::string commandTopic(std::string_view assetCode);

// /korvane/<asset code>/result: the device publishes its result records.
std::string resultTopic(std::string_view assetCode);

}  // namespace korvane
