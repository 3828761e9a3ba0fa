// Runs "docker" command envelopes through Control against the daemon that DOCKER_HOST names,
// each on a thread of its own and all at once over one shared client, the way command tasks do.
//
//   docker_command_driver RESULT_FILE ENVELOPE...
//
// RESULT_FILE receives a JSON list of the results, in the order of the envelopes. Standard
// output carries the container operations' own lines; standard error ends with the process's
// peak resident memory ("VmHWM: ... kB") for the benchmark. Exit status 2 on a usage or set-up error.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "control/control.hpp"
#include "worker/client/http_client.hpp"

using namespace korvane;

static void reportPeakMemory() {
    auto status = readWholeFile("/proc/self/status");
    if (!status) return;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("VmHWM:")) std::fprintf(stderr, "%s\n", line.c_str());
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RESULT_FILE ENVELOPE...\n", argv[0]);
        return 2;
    }
    auto client = model::makeDockerClient(currentEnvironment());
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message.c_str());
        return 2;
    }
    std::vector<CmdControl> envelopes;
    for (int i = 2; i < argc; ++i) {
        auto envelope = decodeEnvelope(argv[i]);
        if (!envelope) {
            std::fprintf(stderr, "envelope %d: %s\n", i - 1, envelope.error().message.c_str());
            return 2;
        }
        envelopes.push_back(std::move(*envelope));
    }
    const ConfigInfo device{"dev-1", "gateway", ""};
    std::vector<Json> results(envelopes.size());
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < envelopes.size(); ++i)
        tasks.emplace_back([&, i] { results[i] = Control(device, envelopes[i], *client).result; });
    for (auto& task : tasks) task.join();

    auto text = writeJson(Json(results));
    if (!text) return 2;
    std::ofstream(argv[1]) << *text;
    reportPeakMemory();
    return 0;
}
