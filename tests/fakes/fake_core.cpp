// A stand-in for the proxy core, for the failures a real core will not show on demand. Run
// as "xray" from a core folder, it does what the file fake_core.json in its working folder
// says (every key optional):
//   "read_stdin": false       never reads standard input (default: reads it to the end)
//   "stdout_before_read": TEXT  written to standard output before reading standard input
//   "stdout", "stderr": TEXT  written as given once the configuration has been read
//   "stdout_hex": HEX         raw bytes written to standard output after "stdout"
//   "exit": N                 exits with code N after writing its output
//   "exit_after_ms": N        waits N ms between that output and that exit
//   "listen": false           never listens (default: listens at once)
//   "listen_after_ms": N      listens only after N ms
//   "metrics": [[UP, DOWN], ...]  the traffic counters of the n-th GET /debug/vars (the last
//                             pair repeats); without it the endpoint answers 404
//   "jammed": true            every inbound listens with a full accept queue and never
//                             accepts: a connect to it hangs, as to a core that is stuck
//   "socks_204": true         the inbound tagged "socks" speaks SOCKS5 and answers whatever
//                             is asked through it with "HTTP/1.1 204 No Content": every
//                             server seems to answer
// Listening means: every inbound port of the configuration accepts connections and closes
// them (unless told otherwise above), and the configuration's metrics address answers GET
// /debug/vars. A port it cannot bind ends it before it answers anywhere, as it ends a real
// core: "Failed to start: ... > listen tcp 127.0.0.1:{port}: bind: {the system's text}" on
// standard output, exit code 255.
// Once the configuration has been read it writes fake_core_seen.json to its working folder:
// {"args": [...], "cwd": TEXT, "env": {NAME: TEXT or null}, "stdin": TEXT}, with
// XRAY_LOCATION_ASSET and each name listed in the script's "env_names".
// A configuration that is not JSON ends it with exit code 23, as a real core ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ombrel/platform/paths.h"
#include "share_port.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tcp = asio::ip::tcp;

std::string read_all(std::FILE* in) {
    std::string bytes;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    return bytes;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

void write_out(std::FILE* out, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fflush(out);
}

// Written under another name first, so that a test never reads half of it.
void write_seen(const json& seen) {
    std::ofstream("fake_core_seen.tmp", std::ios::binary) << seen.dump();
    std::error_code ec;
    std::filesystem::rename("fake_core_seen.tmp", "fake_core_seen.json", ec);
}

// Listens at the port. A port that cannot be had ends the process as it ends the real core,
// which starts its listeners one after another and gives up at the first that fails: "Failed
// to start" with Go's words for the failed call ("listen tcp 127.0.0.1:{port}: bind: {the
// system's text}"), exit code 255.
tcp::acceptor listen_on(asio::io_context& io, std::uint16_t port,
                        int backlog = asio::socket_base::max_listen_connections) {
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const char* call = "socket";
    acceptor.open(tcp::v4(), ec);
    // As the real core does: another program of the user may listen beside it.
    if (!ec) ombrel::test::share_port(acceptor, ec);
    if (!ec) {
        call = "bind";
        acceptor.bind({asio::ip::address_v4::loopback(), port}, ec);
    }
    if (!ec) {
        call = "listen";
        acceptor.listen(backlog, ec);
    }
    if (ec) {
        write_out(stdout, "Failed to start: main: failed to start server > listen tcp 127.0.0.1:" +
                              std::to_string(port) + ": " + call + ": " + ec.message() + "\n");
        std::_Exit(255);
    }
    return acceptor;
}

// Listens with the shortest accept queue, fills it with a connection of its own and never
// accepts: later connects get no answer to their handshake. The filler is ready before the
// port listens and connects right after: a connect of the client between the two would take
// the queue's one place and be answered. Both stay open until the process ends.
void jam_inbound(asio::io_context& io, std::uint16_t port, std::vector<tcp::acceptor>& kept,
                 std::vector<tcp::socket>& fillers) {
    tcp::socket& filler = fillers.emplace_back(io);
    boost::system::error_code ec;
    filler.open(tcp::v4(), ec);
    kept.push_back(listen_on(io, port, 0));
    filler.connect({asio::ip::address_v4::loopback(), port}, ec);
}

// One SOCKS5 client: no authentication, any CONNECT granted, then whatever it sends is
// answered with a 204.
void answer_204(tcp::socket socket) {
    boost::system::error_code ec;
    std::uint8_t head[2];
    asio::read(socket, asio::buffer(head), ec);
    std::vector<std::uint8_t> methods(ec ? 0 : head[1]);
    asio::read(socket, asio::buffer(methods), ec);
    const std::uint8_t no_auth[2] = {5, 0};
    asio::write(socket, asio::buffer(no_auth), ec);
    std::uint8_t request[4];
    asio::read(socket, asio::buffer(request), ec);
    if (ec) return;
    std::size_t address = request[3] == 1 ? 4 : request[3] == 4 ? 16 : 0;
    if (request[3] == 3) {
        std::uint8_t length = 0;
        asio::read(socket, asio::buffer(&length, 1), ec);
        address = length;
    }
    std::vector<std::uint8_t> rest(address + 2);
    asio::read(socket, asio::buffer(rest), ec);
    const std::uint8_t granted[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    asio::write(socket, asio::buffer(granted), ec);
    asio::streambuf asked;
    asio::read_until(socket, asked, "\r\n\r\n", ec);
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(reply), ec);
}

// Accepts connections until the process ends: each is closed at once, or handed to a
// thread of its own that runs `serve`.
void serve_inbound(tcp::acceptor acceptor, void (*serve)(tcp::socket)) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = acceptor.accept(ec);
        if (ec) return;
        if (serve) std::thread(serve, std::move(socket)).detach();
    }
}

void serve_metrics(tcp::acceptor acceptor, json counters) {
    // Counts the metrics requests only: a bare connect (a port check) takes no reading.
    for (std::size_t n = 0;;) {
        boost::system::error_code ec;
        tcp::socket socket = acceptor.accept(ec);
        if (ec) return;
        asio::streambuf request;
        asio::read_until(socket, request, "\r\n\r\n", ec);
        std::string line(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
        std::string head = "HTTP/1.1 404 Not Found";
        std::string body;
        if (line.rfind("GET /debug/vars ", 0) == 0 && counters.is_array() && !counters.empty()) {
            const json& pair = counters[std::min(n++, counters.size() - 1)];
            json vars = {
                {"stats",
                 {{"outbound", {{"proxy", {{"uplink", pair[0]}, {"downlink", pair[1]}}}}}}}};
            head = "HTTP/1.1 200 OK";
            body = vars.dump();
        }
        std::string reply = head + "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        asio::write(socket, asio::buffer(reply), ec);
    }
}

std::optional<std::uint16_t> metrics_port(const json& config) {
    if (!config.contains("metrics") || !config["metrics"].is_object()) return std::nullopt;
    auto listen = config["metrics"].value("listen", std::string());
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1)));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    json script = json::object();
    if (std::ifstream in{"fake_core.json", std::ios::binary}) {
        script = json::parse(in, nullptr, false);
        if (script.is_discarded()) return 24;
    }

    write_out(stdout, script.value("stdout_before_read", std::string()));
    std::string input;
    if (script.value("read_stdin", true)) input = read_all(stdin);

    json seen = {{"args", json::array()},
                 {"cwd", ombrel::platform::path_to_utf8(std::filesystem::current_path())},
                 {"env", json::object()},
                 {"stdin", input}};
    for (int i = 1; i < argc; ++i) seen["args"].push_back(argv[i]);
    std::vector<std::string> names = script.value("env_names", std::vector<std::string>{});
    names.push_back("XRAY_LOCATION_ASSET");
    for (const auto& name : names) {
        const char* value = std::getenv(name.c_str());
        seen["env"][name] = value ? json(value) : json(nullptr);
    }
    write_seen(seen);

    json config = json::parse(input, nullptr, false);
    if (script.value("read_stdin", true) && config.is_discarded()) return 23;

    write_out(stdout, script.value("stdout", std::string()));
    write_out(stdout, from_hex(script.value("stdout_hex", std::string())));
    write_out(stderr, script.value("stderr", std::string()));
    if (script.contains("exit")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.value("exit_after_ms", 0)));
        return script["exit"].get<int>();
    }

    // One context for every socket, only ever used with blocking calls, each on a thread of
    // its own; never destroyed, as those threads may still be in a call when main returns.
    auto& io = *new asio::io_context;
    std::vector<tcp::acceptor> jammed;
    std::vector<tcp::socket> fillers;
    if (script.value("listen", true) && config.is_object()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.value("listen_after_ms", 0)));
        // Every port is bound before any is served, so that a port that cannot be had ends
        // the process before it answers anywhere, as a real core's start does.
        std::vector<std::pair<tcp::acceptor, void (*)(tcp::socket)>> inbounds;
        for (const auto& inbound : config.value("inbounds", json::array())) {
            if (!inbound.contains("port")) continue;
            const auto port = inbound["port"].get<std::uint16_t>();
            if (script.value("jammed", false))
                jam_inbound(io, port, jammed, fillers);
            else if (script.value("socks_204", false) && inbound.value("tag", "") == "socks")
                inbounds.emplace_back(listen_on(io, port), answer_204);
            else
                inbounds.emplace_back(listen_on(io, port), nullptr);
        }
        std::optional<tcp::acceptor> metrics;
        if (auto port = metrics_port(config)) metrics.emplace(listen_on(io, *port));
        for (auto& [acceptor, serve] : inbounds)
            std::thread(serve_inbound, std::move(acceptor), serve).detach();
        if (metrics)
            std::thread(serve_metrics, std::move(*metrics), script.value("metrics", json::array()))
                .detach();
    }
    // Runs until it is ended; the bound keeps a forgotten one from lingering for ever.
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
}
