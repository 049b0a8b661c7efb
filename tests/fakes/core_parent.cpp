// Starts a core the way the client does and then lives until it is ended, so that a test can
// end it and see whether its core goes too. Arguments: the core folder and a port that the
// core's configuration gives its one inbound. Writes "started\n" once the core has started,
// or "failed: {error}\n" and exits with code 1.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/core_process.h"
#include "fake_args.h"
#include "ombrel/platform/paths.h"
#include "store/log.h"

int main(int argc, char** argv) {
    using namespace ombrel;
    auto args = utf8_args(argc, argv);
    if (args.size() != 3) return 2;
    json::Value config = {{"inbounds", json::Value::array({{{"listen", "127.0.0.1"},
                                                            {"port", std::stoi(args[2])},
                                                            {"protocol", "socks"}}})}};
    auto core = core::start_core(platform::path_from_utf8(args[1]), config,
                                 std::make_shared<store::LogBuffer>(), "core");
    if (!core) {
        std::printf("failed: %s\n", core.error().c_str());
        return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
}
