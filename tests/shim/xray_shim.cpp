// Presents Debian's v2ray as the Xray core, so that host tests run a real core on loopback.
// Placed in a core folder as "xray", it takes the core's command line ("run", "-c",
// "stdin:") and becomes v2ray in the same process (so stopping it stops v2ray):
//   - the configuration on standard input is handed on without the sniffing entries that
//     v2ray refuses ("quic", "fakedns");
//   - XRAY_LOCATION_ASSET becomes V2RAY_LOCATION_ASSET (where v2ray looks for geo data);
//   - v2ray runs as "v2ray -config stdin:", found on the search path, or at $OMBREL_V2RAY;
//   - the metrics listener ("metrics": {"listen": "127.0.0.1:{port}"}), which v2ray lacks, is
//     served by a child of the shim: "/debug/vars" answers with the counters of the outbound
//     "proxy" as the Xray core does, read from v2ray's own statistics service (an "api"
//     inbound on a free loopback port, queried with v2ctl, or $OMBREL_V2CTL). The child ends
//     with v2ray. A metrics port it cannot bind ends it as it ends the Xray core.
// Anything else on the command line ends it with exit code 2.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// A listening TCP socket on 127.0.0.1 (port 0: one the system picks), closed on exec.
int listen_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

// The port of a metrics listener "127.0.0.1:{port}", or nullopt.
std::optional<std::uint16_t> metrics_port(const json& config) {
    if (!config.is_object() || !config.contains("metrics")) return std::nullopt;
    const json& metrics = config["metrics"];
    if (!metrics.is_object() || !metrics.contains("listen") || !metrics["listen"].is_string())
        return std::nullopt;
    const std::string listen = metrics["listen"].get<std::string>();
    const std::string prefix = "127.0.0.1:";
    if (!listen.starts_with(prefix)) return std::nullopt;
    long port = std::strtol(listen.c_str() + prefix.size(), nullptr, 10);
    if (port <= 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// The counter of the statistic `name` in v2ctl's text output ("name: \"...\"\n value: N"); 0
// when it is not there (v2ray leaves out a counter that never moved).
std::uint64_t stat_value(const std::string& output, const std::string& name) {
    auto at = output.find("\"" + name + "\"");
    if (at == std::string::npos) return 0;
    auto value = output.find("value:", at);
    auto next = output.find("name:", at + 1);
    if (value == std::string::npos || (next != std::string::npos && value > next)) return 0;
    return std::strtoull(output.c_str() + value + 6, nullptr, 10);
}

std::string query_stats(std::uint16_t api_port) {
    const char* v2ctl = std::getenv("OMBREL_V2CTL");
    if (!v2ctl || !*v2ctl) v2ctl = "v2ctl";
    std::string command = std::string(v2ctl) + " api --server=127.0.0.1:" +
                          std::to_string(api_port) +
                          " StatsService.QueryStats 'pattern: \"outbound>>>proxy>>>\" reset: false'"
                          " 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

void write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The metrics child: one request per connection, answered in turn.
[[noreturn]] void serve_metrics(int listener, std::uint16_t api_port) {
    for (;;) {
        int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) {
            if (errno == EINTR) continue;
            ::_exit(0);
        }
        timeval limit{2, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
            ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string status = "404 Not Found", body = "not found";
        if (request.starts_with("GET /debug/vars ")) {
            const std::string stats = query_stats(api_port);
            json vars = {{"stats",
                          {{"outbound",
                            {{"proxy",
                              {{"downlink", stat_value(stats, "outbound>>>proxy>>>traffic>>>downlink")},
                               {"uplink", stat_value(stats, "outbound>>>proxy>>>traffic>>>uplink")}}}}}}}};
            status = "200 OK";
            body = vars.dump();
        }
        write_all(connection, "HTTP/1.1 " + status +
                                  "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                  "Content-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
        ::close(connection);
    }
}

// Adds v2ray's statistics service on a free loopback port in place of the metrics listener,
// and starts the child that serves the listener from it. A metrics port that cannot be bound
// ends the shim as it ends the Xray core, which gives up its start when its metrics listener
// fails: "Failed to start" with Go's words for the failed bind, exit code 255. Without a
// port for the statistics service the configuration stays as it is.
void serve_metrics_from_stats(json& config) {
    auto port = metrics_port(config);
    if (!port) return;
    int listener = listen_loopback(*port);
    if (listener < 0) {
        std::printf(
            "Failed to start: main: failed to start server > listen tcp 127.0.0.1:%u: "
            "bind: %s\n",
            static_cast<unsigned>(*port), std::strerror(errno));
        std::fflush(stdout);
        ::_exit(255);
    }
    int api = listen_loopback(0);
    if (api < 0) {
        ::close(listener);
        return;
    }
    const std::uint16_t api_port = bound_port(api);
    // v2ray binds the port itself: it was free a moment ago.
    ::close(api);

    config.erase("metrics");
    config["api"] = {{"services", json::array({"StatsService"})}, {"tag", "api"}};
    if (!config.contains("inbounds") || !config["inbounds"].is_array())
        config["inbounds"] = json::array();
    config["inbounds"].push_back({{"listen", "127.0.0.1"},
                                  {"port", api_port},
                                  {"protocol", "dokodemo-door"},
                                  {"settings", {{"address", "127.0.0.1"}}},
                                  {"tag", "api"}});
    if (!config.contains("routing") || !config["routing"].is_object())
        config["routing"] = json::object();
    json& routing = config["routing"];
    if (!routing.contains("rules") || !routing["rules"].is_array()) routing["rules"] = json::array();
    routing["rules"].insert(routing["rules"].begin(),
                            json{{"inboundTag", json::array({"api"})},
                                 {"outboundTag", "api"},
                                 {"type", "field"}});

    const pid_t core = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
        // Ends with this process, which becomes v2ray.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != core) ::_exit(0);
        // Nothing of the core's standard streams stays open here.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        serve_metrics(listener, api_port);
    }
    ::close(listener);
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
        serve_metrics_from_stats(config);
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
