// The keys of the protocol's JSON records: the command envelope, the payloads the device reads
// from it, and the result records it answers with. The device matches envelope and payload keys
// without regard to ASCII letter case; these are the spellings senders use.
#pragma once

namespace korvane::key {

// The command envelope; "assetCode" and "requestId" come back in every result record.
inline constexpr char cmdInfo[] = "cmdInfo";
inline constexpr char cmdType[] = "cmdType";
inline constexpr char assetCode[] = "assetCode";
inline constexpr char subCmdType[] = "subCmdType";
inline constexpr char requestId[] = "requestId";

// The payload records (the envelope's "cmdInfo").
inline constexpr char cmd[] = "cmd";
inline constexpr char service[] = "service";
inline constexpr char image[] = "image";
inline constexpr char name[] = "name";
inline constexpr char options[] = "options";
inline constexpr char appName[] = "appName";
inline constexpr char app[] = "app";
inline constexpr char fileUrl[] = "fileUrl";
inline constexpr char fileType[] = "fileType";
inline constexpr char fileName[] = "fileName";
inline constexpr char parameter[] = "parameter";
// Inside a container command's "options".
inline constexpr char ports[] = "ports";
inline constexpr char env[] = "env";

// The result record: {"assetCode", "requestId", "result": {...}, "status": {...}}.
inline constexpr char result[] = "result";
inline constexpr char status[] = "status";
// Inside "result".
inline constexpr char command[] = "command";
inline constexpr char subCommand[] = "subCommand";
inline constexpr char pid[] = "pid";
inline constexpr char size[] = "size";
inline constexpr char message[] = "message";
inline constexpr char releasedAt[] = "releasedAt";
inline constexpr char updatedAt[] = "updatedAt";
inline constexpr char appRepoPath[] = "appRepoPath";
// Inside "status".
inline constexpr char succeed[] = "succeed";
inline constexpr char statusCode[] = "statusCode";
inline constexpr char errMsg[] = "errMsg";

}  // namespace korvane::key

namespace korvane::commands {

// The envelope's "cmdType" values, compared byte for byte, with case.
inline constexpr char bash[] = "bash";
inline constexpr char systemd[] = "systemd";
inline constexpr char docker[] = "docker";
inline constexpr char deploy[] = "deploy";
inline constexpr char deleteApp[] = "delete";
inline constexpr char appStart[] = "appStart";
inline constexpr char appStop[] = "appStop";
inline constexpr char config[] = "config";
inline constexpr char pid[] = "pid";

// The "cmd" values of a "config" payload: the changes a device knows.
inline constexpr char configYaml[] = "yaml";
inline constexpr char configJson[] = "json";
inline constexpr char configJsonAdd[] = "jsonAdd";

}  // namespace korvane::commands
