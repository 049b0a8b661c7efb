// Presents Debian's v2ray as the Xray core, so that host tests run a real core on loopback.
// Placed in a core folder as "xray", it takes the core's command line ("run", "-c",
// "stdin:") and becomes v2ray in the same process (so stopping it stops v2ray):
//   - the configuration on standard input is handed on without the sniffing entries that
//     v2ray refuses ("quic", "fakedns");
//   - XRAY_LOCATION_ASSET becomes V2RAY_LOCATION_ASSET (where v2ray looks for geo data);
//   - v2ray runs as "v2ray -config stdin:", found on the search path, or at $OMBREL_V2RAY.
// Anything else on the command line ends it with exit code 2.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return bytes;
        }
    }
}

void drop_refused_sniffing(json& config) {
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array())
        return;
    for (auto& inbound : config["inbounds"]) {
        if (!inbound.is_object() || !inbound.contains("sniffing")) continue;
        auto& sniffing = inbound["sniffing"];
        if (!sniffing.is_object() || !sniffing.contains("destOverride")) continue;
        json kept = json::array();
        for (const auto& entry : sniffing["destOverride"])
            if (entry != "quic" && entry != "fakedns") kept.push_back(entry);
        sniffing["destOverride"] = kept;
    }
}

int fail(const char* message) {
    std::fprintf(stderr, "xray shim: %s\n", message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c" ||
        std::string(argv[3]) != "stdin:")
        return fail("usage: xray run -c stdin:");

    std::string input = read_all(STDIN_FILENO);
    json config = json::parse(input, nullptr, false);
    // An unreadable configuration goes to v2ray as it came, so that v2ray reports it.
    if (!config.is_discarded()) {
        drop_refused_sniffing(config);
        input = config.dump();
    }

    // The edited configuration becomes v2ray's standard input through an in-memory file.
    int memory = ::memfd_create("xray-config", 0);
    if (memory < 0) return fail("memfd_create failed");
    for (std::size_t done = 0; done < input.size();) {
        ssize_t n = ::write(memory, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot buffer the configuration");
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(memory, 0, SEEK_SET) != 0 || ::dup2(memory, STDIN_FILENO) < 0)
        return fail("cannot hand on the configuration");
    ::close(memory);

    if (const char* assets = std::getenv("XRAY_LOCATION_ASSET"))
        ::setenv("V2RAY_LOCATION_ASSET", assets, 1);

    const char* v2ray = std::getenv("OMBREL_V2RAY");
    if (!v2ray || !*v2ray) v2ray = "v2ray";
    char* args[] = {const_cast<char*>(v2ray), const_cast<char*>("-config"),
                    const_cast<char*>("stdin:"), nullptr};
    ::execvp(v2ray, args);
    return fail("cannot run v2ray");
}
