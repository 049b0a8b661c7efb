// Stands in for sing-box in the tunnel tests; tests copy it as sing-box[.exe] into a sandbox
// install folder. Each run appends one JSON line to "fake-sing-box.runs" next to it:
// {"args":[...],"config":<text of the file after "-c", or null>,"cwd":"...","pid":N}.
// It writes one line to standard output and one to standard error, then stays up until it
// is killed (at most 120 s).
//
// "fake-sing-box.control" next to it, when present, steers it with lines of key=value:
//   exit=N      exit with code N right after recording the run
//   delay_ms=M  with exit: run M milliseconds before exiting
//   adapter=1   (Linux) make the TUN adapter named by the configuration's "interface_name"
//               and hold it while running, as sing-box does; needs CAP_NET_ADMIN, so tests
//               run the service in a network namespace of its own
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#endif

#include "fake_args.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process_info.h"

using namespace ombrel;

namespace {

std::map<std::string, std::string> read_control(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

nlohmann::json read_config(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] != "-c") continue;
        std::ifstream in(platform::path_from_utf8(args[i + 1]), std::ios::binary);
        if (!in) return nullptr;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return nullptr;
}

// The TUN adapter of the configuration; it goes when the process ends. False when it could
// not be made (and always on Windows, where this fake makes none).
bool make_adapter(const nlohmann::json& config_text) {
#ifdef _WIN32
    (void)config_text;
    return false;
#else
    if (!config_text.is_string()) return false;
    auto config = nlohmann::json::parse(config_text.get<std::string>(), nullptr, false);
    std::string name;
    if (config.is_object() && config.contains("inbounds") && config["inbounds"].is_array())
        for (const auto& inbound : config["inbounds"])
            if (inbound.value("type", "") == "tun") name = inbound.value("interface_name", "");
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    int fd = ::open("/dev/net/tun", O_RDWR);
    if (fd < 0) return false;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open for the rest of the run
#endif
}

}  // namespace

int main(int argc, char** argv) {
    binary_stdio();
    std::vector<std::string> args = utf8_args(argc, argv);
    const auto dir = platform::program_dir();
    nlohmann::json record = {
        {"args", std::vector<std::string>(args.begin() + 1, args.end())},
        {"config", read_config(args)},
        {"cwd", platform::path_to_utf8(std::filesystem::current_path())},
        {"pid", platform::current_process_id()},
    };
    {
        std::ofstream runs(dir / "fake-sing-box.runs", std::ios::app | std::ios::binary);
        runs << record.dump() << "\n";
    }
    // Each line in one write: the service appends its own lines to the same file.
    std::cout << "fake sing-box: running\n" << std::flush;
    std::cerr << "fake sing-box: a warning\n" << std::flush;

    auto control = read_control(dir / "fake-sing-box.control");
    if (control.count("exit")) {
        if (control.count("delay_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(control["delay_ms"])));
        return std::stoi(control["exit"]);
    }
    if (control.count("adapter") && !make_adapter(record["config"]))
        std::cerr << "fake sing-box: no adapter" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
}
