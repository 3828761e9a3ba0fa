// korvanectl's command line: the options that say how to reach the broker and how to report,
// the devices, and the one command they all get, built and checked here before anything is
// sent.
//
//   korvanectl [OPTIONS] COMMAND [COMMAND OPTIONS] DEVICE... [-- ARGUMENTS]
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "formats/json.hpp"
#include "protocol/read_back.hpp"

namespace korvane::ctl {

// The process exit statuses; the usage and unavailable ones as in sysexits.h.
inline constexpr int kExitSuccess = 0;        // every device answered with success
inline constexpr int kExitFailure = 1;        // a device answered with a failure
inline constexpr int kExitNoAnswer = 2;       // a device did not answer in time
inline constexpr int kExitUsage = 64;         // the command line is wrong
inline constexpr int kExitNoInput = 66;       // a file the command line names cannot be read
inline constexpr int kExitUnavailable = 69;   // the broker cannot be reached

// How many results a device sends for a command, and which says whether it succeeded: the
// read-back rule (protocol/read_back.hpp) seen from the server's side.
enum class Answers {
    One,                // the result
    ChangeAndReadBack,  // config yaml/json/jsonAdd: the change's result, then the read-back
    ReadBackOnSuccess,  // deploy: the result, and the read-back when the install succeeded
    ReadBackOnly,       // config get: a refused change whose read-back is the answer
};

// The answers a device gives to envelope, by the read-back rule: One, ChangeAndReadBack or
// ReadBackOnSuccess.
Answers answersTo(const Json& envelope);

// The read-back rule behind each way of answering; ReadBackOnly waits for a read-back that
// always comes.
ReadBack readBackRule(Answers answers);

// The command every device gets; the envelope lacks only "assetCode" and "requestId".
struct Request {
    Json envelope = Json::object();
    Answers answers = Answers::One;
};

struct Connection {
    std::string broker;        // --broker, else KORVANECTL_BROKER
    std::string user;          // --user, else KORVANE_MQTT_USER
    std::string passwordFile;  // --password-file; unset: KORVANE_MQTT_PASSWORD
    std::string certificate;   // --cert, else KORVANE_MQTT_CERT
    std::string key;           // --key, else KORVANE_MQTT_KEY
    std::string authority;     // --ca, else KORVANE_MQTT_CA
};

struct Invocation {
    Connection connection;
    std::chrono::seconds timeout{60};
    bool json = false;
    std::vector<std::string> devices;      // from the command line, in order
    std::vector<std::string> deviceFiles;  // -f, read by the caller
    std::string envelopeFile;              // send --envelope-file ("-": standard input)
    Request request;
    // Set when help was asked for: the text to print, and nothing else to do.
    std::optional<std::string> help;
};

// Reads the arguments after the program's name. A failure is a usage error: its text says what
// is wrong, for "korvanectl: TEXT".
Expected<Invocation> parseCommandLine(const std::vector<std::string>& args, const Environment& env);

// The envelope of `send`: a JSON object with a text "cmdType"; its "assetCode" and "requestId"
// are korvanectl's own, set per device.
Expected<Request> requestFromEnvelope(std::string_view text);

// Asset codes from a device file: one a line, blank lines and lines starting with '#' skipped,
// white space around each trimmed. Each is checked as the command line's are.
Expected<std::vector<std::string>> devicesFromText(std::string_view text);

// The devices of both sources, duplicates dropped (first place kept). A device with no code
// at all is a usage error.
Expected<std::vector<std::string>> mergeDevices(std::vector<std::string> listed, std::vector<std::string> fromFiles);

// The text of `korvanectl --help`, or of one command's help.
std::string helpText(std::string_view command = {});

}  // namespace korvane::ctl
