// The command envelope and the nine payload records, as the device reads them (decodeEnvelope,
// decodePayload in protocol/envelope.hpp). Text fields are empty when the payload left them out;
// object fields are absent.
#pragma once

#include <optional>
#include <string>

#include "formats/json.hpp"

namespace korvane {

struct CmdControl {
    Json CmdInfo;  // the payload, any JSON value; null when missing
    std::string CmdType;
    std::string AssetCode;
    std::string SubCmdType;
    std::string RequestId;
};

struct CmdBash {
    std::string Cmd;
};

struct CmdSystemd {
    std::string Cmd;
    std::string Service;
};

struct CmdDocker {
    std::string Cmd;
    std::string Image;
    std::string Name;
    std::optional<Json> Options;  // a JSON object when present
};

struct CmdDeploy {
    std::string AppName;
    std::string App;
    std::string Image;
    std::string FileUrl;
    std::string FileType;
};

struct CmdDelete {
    std::string AppName;
};

struct CmdAppStart {
    std::string AppName;
};

struct CmdAppStop {
    std::string AppName;
};

struct CmdPid {
    std::string AppName;
};

struct CmdJson {
    std::string Cmd;
    std::string AppName;
    std::string FileName;
    std::optional<Json> Parameter;  // a JSON object when present
};

}  // namespace korvane
