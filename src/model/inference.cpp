/*
 * Runs and removes containers through a sequence of Docker Engine API requests. Creating checks
 * the reference and the options first, then pulls, creates and starts over one DockerSession, and
 * each step needs the one before it to have succeeded. Removing lists the containers, picks the
 * first whose name matches, then stops and deletes it by its id. Failures are written as
 * diagnostics and also returned, except those of stop and remove, which are only written. Nothing
 * is kept between calls, as each operation makes its own session.
 */
#include "model/inference.hpp"

#include <cmath>
#include <cstdint>

#include "model/console.hpp"
#include "model/docker_api.hpp"
#include "model/reference.hpp"

namespace korvane::model {

namespace {

Error portError(size_t index, const std::string& why) {
    return Error{"invalid port entry " + std::to_string(index) + ": " + why};
}

// JSON numbers arrive as doubles or integers; both are cut toward zero. Beyond 64 bits the cut
// has no integer to land on.
Expected<int64_t> cutNumber(const Json& entry, const char* key, size_t index) {
    // find() on a missing key gives end(), so an absent member and one of another type share one
    // error.
    auto member = entry.find(key);
    if (member == entry.end() || !member->is_number())
        return portError(index, "\"" + std::string(key) + "\" must be a number");
    if (member->is_number_integer() && !member->is_number_unsigned()) return member->get<int64_t>();
    // An unsigned value above INT64_MAX falls through to the double path, where the range test
    // refuses it.
    if (member->is_number_unsigned() && member->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(member->get<uint64_t>());
    // 8080.9 becomes 8080 and -0.5 becomes 0.
    double value = std::trunc(member->get<double>());
    // The test is negated so that NaN, which fails every comparison, is refused too. The upper
    // bound is exclusive because 2^63 does not fit in int64_t, while -2^63 does. Casting a value
    // outside this range would be undefined behaviour.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        return portError(index, "\"" + std::string(key) + "\" is out of range");
    return static_cast<int64_t>(value);
}

MaybeError addBinding(const Json& entry, size_t index, Json& portMap) {
    if (!entry.is_object())
        return portError(index, "an object with \"hostPort\", \"containerPort\" and \"protocol\" expected, got " +
                                    std::string(jsonKindName(entry)));
    auto hostPort = cutNumber(entry, "hostPort", index);
    if (!hostPort) return hostPort.error();
    auto containerPort = cutNumber(entry, "containerPort", index);
    if (!containerPort) return containerPort.error();
    // Checked after the cut, so 65535.5 passes as 65535 and 65536 is refused.
    if (*containerPort < 0 || *containerPort > 65535)
        return portError(index, "\"containerPort\" " + std::to_string(*containerPort) +
                                    " is not a port number from 0 to 65535");
    auto protocol = entry.find("protocol");
    if (protocol == entry.end() || !protocol->is_string()) return portError(index, "\"protocol\" must be a text");

    std::string key = std::to_string(*containerPort) + "/" + protocol->get<std::string>();
    // A new key starts as null and push_back turns it into an array; a repeated key gains a
    // further binding instead of replacing the first. hostPort 8080 and containerPort 80 with
    // "tcp" add HostPort "8080" under "80/tcp". The API takes the host port as text, hence
    // to_string.
    portMap[key].push_back(Json{{"HostIp", "0.0.0.0"}, {"HostPort", std::to_string(*hostPort)}});
    return std::nullopt;
}

// Reports a bad reference under the same prefix as a failed pull, and hands the result on
// unchanged for the caller to test.
Expected<ImageReference> checkedReference(const std::string& imageName) {
    auto ref = parseImageReference(imageName);
    if (!ref) writeDiagnostic("[ERROR] imagePull ", ref.error().message);
    return ref;
}

// The progress stream goes to standard output as it arrives; it is not read for errors, so a
// failure the daemon reports inside it shows only when the create fails.
MaybeError pullImage(DockerSession& docker, const ImageReference& ref) {
    StdoutLineCopy copy;
    DockerCall call;
    call.method = "POST";
    call.path = "/images/create";
    // The tag is always sent, since the daemon would otherwise pull every tag of the image.
    // "nginx" goes out as fromImage "nginx" and tag "latest"; a digest, when there is one, travels
    // in the same parameter.
    call.query = {{"fromImage", ref.familiarName()}, {"tag", ref.pullTag()}};
    call.headers = {"X-Registry-Auth;"};  // present and empty: no credentials
    call.contentType = "text/plain";
    // The callback holds a reference to copy, so copy has to outlive the request.
    call.onBody = [&copy](std::string_view chunk) { copy.add(chunk); };
    auto answer = docker.request(call);
    // Runs before the answer is looked at, so the copy is finished after a failed pull as well.
    copy.finish();
    if (!answer) {
        writeDiagnostic("[ERROR] imagePull ", answer.error().message);
        return answer.error();
    }
    return std::nullopt;
}

// The daemon binds a host port only for a container port the container exposes, so every port
// key of the bindings is exposed as well; without it the bindings are stored and nothing listens.
Json exposedPorts(const Json& portMap) {
    // The API wants a set written as an object: each key maps to an empty object, as in {"80/tcp":
    // {}}.
    Json exposed = Json::object();
    for (const auto& [key, bindings] : portMap.items()) exposed[key] = Json::object();
    return exposed;
}

// Sends the create request and returns the new container's id, which the start request then uses.
// The image is named as the caller wrote it, not in the parsed form used for the pull.
Expected<std::string> createContainer(DockerSession& docker, const std::string& imageName,
                                      const std::string& containerName, Json portMap, Json envList) {
    Json config = {{"Image", imageName}, {"Env", std::move(envList)}, {"NetworkingConfig", nullptr}};
    // Must come before the next line, which moves portMap away.
    if (!portMap.empty()) config["ExposedPorts"] = exposedPorts(portMap);
    config["HostConfig"] = {{"PortBindings", std::move(portMap)}};
    auto body = writeJson(config);
    if (!body) return body.error();
    DockerCall call;
    call.method = "POST";
    call.path = "/containers/create";
    call.query = {{"name", containerName}};
    call.contentType = "application/json";
    call.body = std::move(*body);
    auto answer = docker.request(call);
    if (!answer) return answer.error();
    auto created = readJson(answer->body);
    // A success status is not enough: without a text "Id" there is nothing to start, so the raw
    // answer goes into the error.
    if (!created || !created->is_object() || !created->contains("Id") || !(*created)["Id"].is_string())
        return Error{"the daemon's create answer holds no container id: " + answer->body};
    return (*created)["Id"].get<std::string>();
}

// Shared by start, stop and remove, which need only success or failure; the answer's body is
// dropped. A 304, Docker's reply when a container is already started or stopped, lies within 200
// to 399 and so counts as success.
MaybeError containerAction(DockerSession& docker, const std::string& method, const std::string& path) {
    DockerCall call;
    call.method = method;
    call.path = path;
    if (method == "POST") call.contentType = "text/plain";
    auto answer = docker.request(call);
    if (!answer) return answer.error();
    return std::nullopt;
}

Expected<Json> listContainers(DockerSession& docker) {
    DockerCall call;
    call.path = "/containers/json";
    // Without "all" the daemon lists running containers only, and a stopped one could not be found
    // by name.
    call.query = {{"all", "1"}};
    auto answer = docker.request(call);
    if (!answer) return answer.error();
    auto list = readJson(answer->body);
    if (!list) return Error{"reading the container list: " + list.error().message};
    if (!list->is_array()) return Error{"reading the container list: a list expected, got " +
                                        std::string(jsonKindName(*list))};
    return std::move(*list);
}

// A missing or non-text member becomes "", so one odd entry does not end the walk through the
// list.
std::string textMember(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

// Docker writes every name with a leading "/"; only the first name counts.
std::optional<std::string> firstName(const Json& summary) {
    if (!summary.is_object()) return std::nullopt;
    auto names = summary.find("Names");
    // No usable name gives nullopt, which the caller skips; this differs from an empty name.
    if (names == summary.end() || !names->is_array() || names->empty() || !names->front().is_string())
        return std::nullopt;
    // "/web" becomes "web", the form callers pass as the name to remove.
    std::string name = names->front().get<std::string>();
    if (!name.empty()) name.erase(0, 1);
    return name;
}

// The stop comes first because the daemon refuses to delete a running container unless forced. The
// delete is tried even when the stop failed, and neither error reaches the caller.
void stopAndRemove(DockerSession& docker, const std::string& id) {
    std::string path = "/containers/" + pathEscape(id);
    if (auto err = containerAction(docker, "POST", path + "/stop")) writeDiagnostic("[ERROR] Container Stop ", err->message);
    if (auto err = containerAction(docker, "DELETE", path)) writeDiagnostic("[ERROR] Container Remove ", err->message);
}

}  // namespace

// The first bad entry ends the build, and its error names the entry's index, counted from 0. An
// empty list gives an empty object, for which createContainer leaves out "ExposedPorts".
Expected<Json> buildPortMap(const Json& portData) {
    if (!portData.is_array())
        return Error{"invalid port list: a list expected, got " + std::string(jsonKindName(portData))};
    Json portMap = Json::object();
    for (size_t i = 0; i < portData.size(); ++i)
        if (auto err = addBinding(portData[i], i, portMap)) return *err;
    return portMap;
}

// {"MODE": "fast"} becomes ["MODE=fast"]. Numbers and booleans are refused rather than converted,
// so a caller has to quote them.
Expected<Json> buildEnvList(const Json& envData) {
    if (!envData.is_object())
        return Error{"invalid environment: an object expected, got " + std::string(jsonKindName(envData))};
    Json list = Json::array();
    for (const auto& [name, value] : envData.items()) {
        if (!value.is_string())
            return Error{"invalid environment variable \"" + name + "\": a text value expected, got " +
                         std::string(jsonKindName(value))};
        list.push_back(name + "=" + value.get<std::string>());
    }
    return list;
}

Expected<std::string> InferenceCreate(const DockerClient& dockerClient, const std::string& imageName,
                                     const std::string& containerName, const Json& portData, const Json& envData) {
    const std::string success = "Create Container: " + containerName;
    auto ref = checkedReference(imageName);
    if (!ref) return ref.error();
    // Options are checked before the pull, so a command that cannot be run pulls nothing.
    auto portMap = buildPortMap(portData);
    // A port error is passed on as the environment's result, so one test below handles both. The
    // environment is looked at only when the ports are good.
    auto envList = portMap ? buildEnvList(envData) : Expected<Json>(portMap.error());
    if (!envList) {
        writeDiagnostic("[ERROR] Container Create ", envList.error().message);
        return envList.error();
    }
    DockerSession docker(dockerClient);
    // pullImage has written its diagnostic already; writing here would report the failure twice.
    if (auto err = pullImage(docker, *ref)) return *err;

    // Both option values are moved from here and must not be read afterwards.
    auto id = createContainer(docker, imageName, containerName, std::move(*portMap), std::move(*envList));
    if (!id) {
        writeDiagnostic("[ERROR] Container Create ", id.error().message);
        return id.error();
    }
    // A container that fails to start stays in place, holding its name.
    if (auto err = containerAction(docker, "POST", "/containers/" + pathEscape(*id) + "/start")) {
        writeDiagnostic("[ERROR] Container Start ", err->message);
        return *err;
    }
    return success;
}

// Walks the list in the daemon's order and prints a line per container until the name matches, so
// the output stops at the match. The comparison is exact, including case.
Removal InferenceDelete(const DockerClient& dockerClient, const std::string& removeName) {
    const std::string success = "Remove Container: " + removeName;
    DockerSession docker(dockerClient);
    auto list = listContainers(docker);
    if (!list) {
        writeDiagnostic("[ERROR] Container List ", list.error().message);
        return {"Failed get container", list.error()};
    }
    for (const Json& summary : *list) {
        std::string id = textMember(summary, "Id");
        // substr accepts an id shorter than 10 characters, even an empty one.
        writeStdout(id.substr(0, 10) + " " + textMember(summary, "Image") + "\n");
        auto name = firstName(summary);
        if (!name || *name != removeName) continue;
        writeStdout("[INFO] Get " + removeName + " / " + *name + "-> Remove\n");
        // The outcome is success once the container was found, whatever stop and remove say.
        stopAndRemove(docker, id);
        // Returning here ends the search, so at most one container is removed per call.
        return {success, std::nullopt};
    }
    return {"", Error{"Not found container.", ErrorKind::NotFound}};
}

}  // namespace korvane::model
