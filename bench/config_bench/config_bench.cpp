// Times one configuration change as the agent makes it (read, parse, change one member,
// serialise, atomic write), then the read-back of the application's files, and reports the peak
// resident memory of the whole run.
//
//   config_bench yaml|json APP_ROOT APP FILE PARAMETERS_JSON [change-only]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "config/config.hpp"
#include "runtime/settings.hpp"

using namespace korvane;

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s yaml|json APP_ROOT APP FILE PARAMETERS_JSON [change-only]\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    Settings s;
    s.appRoot = argv[2];
    setSettings(s);
    auto parameters = readJson(argv[5]);
    if (!parameters) {
        std::fprintf(stderr, "parameters: %s\n", parameters.error().message.c_str());
        return 2;
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto outcome = kind == "yaml" ? config::YamlChange(argv[4], argv[3], *parameters)
                                  : config::JsonChange(argv[4], argv[3], *parameters);
    const auto changed = Clock::now();
    if (argc == 7) return outcome ? 0 : 1;
    auto listing = config::GetConfig(argv[3]);
    const auto listed = Clock::now();
    if (!outcome || !listing) {
        std::fprintf(stderr, "failed: %s\n", !outcome ? outcome.error().message.c_str() : listing.error().message.c_str());
        return 1;
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::printf("change=%.3f readback=%.3f maxrss_kib=%ld\n", seconds(changed - start), seconds(listed - changed),
                usage.ru_maxrss);
    return 0;
}
