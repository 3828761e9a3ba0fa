// The command channel's parts, for the channel itself and its tests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/text.hpp"
#include "control/control.hpp"
#include "agent/messaging.hpp"
#include "mqtt/session.hpp"
#include "runtime/settings.hpp"

namespace korvane {

// Every command task's stack. Thousands of concurrent commands must fit in a 32-bit address
// space; JSON reading and writing are bounded at depth kMaxJsonDepth, which this covers with
// room to spare (the messaging tests measure the deepest use). Sanitizer instrumentation
// multiplies frame sizes (a YAML change nested to the reader's bound takes over 2 MiB under
// the address sanitizer), so those test builds get the usual 8 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kCommandTaskStackBytes = 8 * 1024 * 1024;
#else
inline constexpr size_t kCommandTaskStackBytes = 256 * 1024;
#endif

// The client's settings for a broker address, from the process settings (credentials, the
// device's certificate files, the packet bound) and the proxy variables of the environment: the
// one place that turns them into a session's options, for every program that talks to the
// broker as this device. Fails with the client's own texts ("no servers defined to connect to",
// "unknown protocol", a proxy address that cannot be used) and when a certificate is set
// without its key or a key without its certificate. The files themselves are read by
// Session::connect(), and only for a TLS broker.
Expected<mqtt::SessionOptions> commandChannelOptions(const std::string& mqttUrl, const Settings& settings,
                                                     const Environment& env);

// Runs body on a new detached thread with a stack of kCommandTaskStackBytes. What body throws
// is caught and logged: it never ends the process.
MaybeError startCommandThread(std::function<void()> body);

// Carries out a command with body. Whatever body throws (std::bad_alloc included) becomes the
// command's answer: a 400 result whose error names it ("command task: std::bad_alloc").
ControlResult answerCommand(const CmdControl& m, const std::string& assetCode,
                            const std::function<ControlResult()>& body);

// The 400 answer to a command that could not be carried out; the error is logged.
Json commandFailure(const CmdControl& m, const std::string& assetCode, const Error& error);

// The message handler: logs the message, reads the envelope, starts its command task.
void handleCommandMessage(const std::string& payload, const ConfigInfo& configData,
                          const model::DockerClient& dockerClient);

}  // namespace korvane
