// A provider on loopback for the demo (`scripts/run --demo`) and the end-to-end tests: a
// subscription of a few servers over HTTPS, each server a real core (Debian's v2ray behind
// the shim) with a VLESS inbound on its own port, and behind every server an "internet" of
// the provider's own: the server's direct outbound is redirected to an endpoint that answers
// the connectivity check with 204 and the address lookups with the server's city.
//
//   demo_provider [--client-core DIR]
//
// With --client-core it first makes DIR the client's core folder (the shim as "xray" with
// the small geo data), unless it already is one. It then prints, one per line and flushed:
//   env NAME=value      what the client needs to reach this provider instead of the world
//                       (the test authority, the check and lookup addresses, the endpoint
//                       that stands for the internet answering directly, an update feed that
//                       offers nothing)
//   server NAME         each server's name, as the client will show it, in subscription order
//   subscription: LINK  the link to paste; everything is ready once it is printed
// Lines on standard input steer it: "dark NAME" stops that server's core (nothing answers
// on its port any more), "light NAME" starts it again; each is answered with "ok NAME" or
// "unknown NAME". It ends on SIGINT or SIGTERM and when its parent process ends, stopping
// every core it started.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/core_process.h"
#include "core/local_ports.h"
#include "ombrel/common/base64.h"
#include "ombrel/common/json.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/tcp.h"
#include "store/log.h"
#include "support/core_dirs.h"
#include "support/loopback_http.h"
#include "support/loopback_tls.h"
#include "support/sandbox.h"

namespace {

using namespace ombrel;
using namespace ombrel::test;
using namespace std::chrono_literals;

// A server of the demo: the remark the subscription gives it (flag, country and number as
// providers write them, the LTE mark and exit flag), the name the client derives from it,
// and where its exit seems to be.
struct DemoServer {
    const char* remark;
    const char* name;
    const char* country;
    const char* city;
    double lat, lon;
    const char* ip;                 // of the documentation ranges
    std::chrono::milliseconds lag;  // added to every answer, so that latencies differ
};

// Two servers share a country, so that a failover has a next server in the same group.
const DemoServer kServers[] = {
    {"\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1 Netherlands #1", "Netherlands #1", "NL", "Amsterdam",
     52.37, 4.89, "198.51.100.11", 12ms},
    {"\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1 Netherlands #2", "Netherlands #2", "NL", "Rotterdam",
     51.92, 4.48, "198.51.100.12", 25ms},
    {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Germany #1", "Germany #1", "DE", "Frankfurt am Main",
     50.11, 8.68, "198.51.100.21", 18ms},
    {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xAE Finland #1", "Finland #1", "FI", "Helsinki", 60.17,
     24.94, "198.51.100.31", 40ms},
    {"\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA Russia LTE #1 [LTE] \xF0\x9F\x87\xB3\xF0\x9F\x87\xB1",
     "Russia LTE #1", "RU", "Amsterdam", 52.37, 4.89, "198.51.100.41", 60ms},
};

// Where the user seems to be without the tunnel.
const DemoServer kHome = {"", "", "RU", "Moscow", 55.75, 37.62, "203.0.113.5", 0ms};

// The "internet" as seen from one place: the connectivity check, the two address services
// (ipwho.is and ipinfo.io forms), 256 KiB at "/download", and a page for anything else.
HttpScript internet(const DemoServer& place) {
    return [&place](const ReceivedRequest& request) {
        ScriptedResponse response;
        response.delay = place.lag;
        if (request.target.starts_with("/generate_204")) {
            response.status = 204;
        } else if (request.target.starts_with("/json")) {
            response.headers = {{"Content-Type", "application/json"}};
            response.body = json::to_compact(json::Value{
                {"city", place.city},
                {"country", place.country},
                {"ip", place.ip},
                {"loc", std::to_string(place.lat) + "," + std::to_string(place.lon)}});
        } else if (request.target.starts_with("/?")) {
            response.headers = {{"Content-Type", "application/json"}};
            response.body = json::to_compact(json::Value{{"city", place.city},
                                                         {"country_code", place.country},
                                                         {"ip", place.ip},
                                                         {"latitude", place.lat},
                                                         {"longitude", place.lon},
                                                         {"success", true}});
        } else if (request.target.starts_with("/download")) {
            // Something to move the traffic counters.
            response.headers = {{"Content-Type", "application/octet-stream"}};
            response.body.assign(256 * 1024, 'x');
        } else {
            response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
            response.body = std::string("Ombrel demo: you are in ") + place.city + "\n";
        }
        return response;
    };
}

// One entry of the subscription: a whole client configuration, as providers send them.
json::Value subscription_entry(const DemoServer& server, std::uint16_t port) {
    json::Value proxy = loopback_vless_outbound(port);
    proxy["tag"] = "proxy";
    return {{"outbounds", json::Value::array({proxy, {{"protocol", "freedom"}, {"tag", "direct"}}})},
            {"remarks", server.remark}};
}

std::string random_token() {
    std::random_device device;
    std::string token;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 24; ++i) token += digits[device() % 16];
    return token;
}

// Makes `dir` a core folder unless it is one: built beside it, then moved into place in one
// step, so that providers started at the same time never see half of one.
void ensure_client_core(const std::filesystem::path& dir) {
    if (std::filesystem::exists(dir / "xray") && std::filesystem::exists(dir / "geosite.dat"))
        return;
    const auto staging = dir.parent_path() / (dir.filename().string() + ".part" +
                                              std::to_string(::getpid()));
    std::filesystem::remove_all(staging);
    std::filesystem::create_directories(staging);
    install_program(fakes_dir() / "xray_shim", staging / "xray");
    write_test_geo_data(staging);
    std::error_code ec;
    std::filesystem::rename(staging, dir, ec);
    if (ec) std::filesystem::remove_all(staging, ec);  // another provider was first
}

class Provider {
  public:
    Provider() : pki_(TestPki::make(box_, true)) {
        core_dir_ = shim_core_dir(box_, "server-core");
        home_ = std::make_unique<LoopbackHttpServer>(internet(kHome));
        json::Value entries = json::Value::array();
        for (const auto& server : kServers) {
            auto& running = servers_.emplace_back();
            running.plan = &server;
            running.exit = std::make_unique<LoopbackHttpServer>(internet(server));
            running.port = core::pick_free_port();
            entries.push_back(subscription_entry(server, running.port));
        }
        body_ = json::to_compact(entries);
        token_ = random_token();
        subscription_ = std::make_unique<LoopbackTlsServer>(
            pki_, [this](const ReceivedRequest& request) { return answer_subscription(request); });
        for (auto& server : servers_) light(server);
    }

    ~Provider() {
        std::lock_guard lock(mutex_);
        for (auto& server : servers_)
            if (server.core) core::stop_core(std::move(*std::exchange(server.core, std::nullopt)));
    }

    void announce() const {
        std::printf("env OMBREL_TEST_CA_FILE=%s\n", platform::path_to_utf8(box_ / "ca.pem").c_str());
        std::printf("env OMBREL_CONNECTIVITY_URL=%s\n", home_->url("/generate_204").c_str());
        std::printf("env OMBREL_IP_INFO_URL=%s\n", home_->url("/").c_str());
        std::printf("env OMBREL_IP_INFO_FALLBACK_URL=%s\n", home_->url("/json").c_str());
        std::printf("env OMBREL_DIRECT_ENDPOINTS=127.0.0.1:%u\n", unsigned(home_->port()));
        std::printf("env OMBREL_UPDATE_URL=https://127.0.0.1:%u/latest.json\n",
                    unsigned(subscription_->port()));
        for (const auto& server : servers_) std::printf("server %s\n", server.plan->name);
        // The page takes only links whose host has a dot: the address, which the
        // certificate also names.
        std::printf("subscription: https://127.0.0.1:%u/sub/%s\n", unsigned(subscription_->port()),
                    token_.c_str());
        std::fflush(stdout);
    }

    // "dark NAME" / "light NAME"; the answer line.
    std::string command(const std::string& line) {
        auto space = line.find(' ');
        if (space == std::string::npos) return "unknown " + line;
        const std::string verb = line.substr(0, space), name = line.substr(space + 1);
        std::lock_guard lock(mutex_);
        for (auto& server : servers_) {
            if (name != server.plan->name) continue;
            if (verb == "dark") {
                if (server.core) core::stop_core(std::move(*std::exchange(server.core, std::nullopt)));
            } else if (verb == "light") {
                if (!server.core) light(server);
            } else {
                break;
            }
            return "ok " + name;
        }
        return "unknown " + name;
    }

  private:
    struct Running {
        const DemoServer* plan = nullptr;
        std::unique_ptr<LoopbackHttpServer> exit;
        std::uint16_t port = 0;
        std::optional<core::CoreChild> core;
    };

    ScriptedResponse answer_subscription(const ReceivedRequest& request) const {
        // The client's update feed: an old release, so that nothing is offered.
        if (request.target == "/latest.json")
            return ScriptedResponse{.status = 200,
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = R"({"version":"0.0.1","notes":null,)"
                                            R"("url":"https://127.0.0.1/none",)"
                                            R"("signature":"untrusted comment: none\n"})"};
        if (request.target != "/sub/" + token_ + "/json") return ScriptedResponse{.status = 404};
        const long long expire = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 30LL * 24 * 3600;
        ScriptedResponse response;
        response.headers = {
            {"Content-Type", "application/json"},
            {"profile-title", "base64:" + base64_encode("Ombrel Demo")},
            {"profile-update-interval", "12"},
            {"subscription-userinfo", "upload=1073741824; download=5368709120; total=107374182400; "
                                      "expire=" + std::to_string(expire)},
        };
        response.body = body_;
        return response;
    }

    void light(Running& server) {
        auto core = core::start_core(core_dir_, loopback_server_config(server.port, server.exit->port()),
                                     log_, server.plan->name);
        if (!core) throw std::runtime_error(std::string(server.plan->name) + ": " + core.error());
        server.core.emplace(std::move(core).value());
        if (!wait_for([&] { return platform::loopback_connects(server.port, 1s); }))
            throw std::runtime_error(std::string(server.plan->name) + " does not listen");
    }

    Sandbox box_;
    TestPki pki_;
    std::filesystem::path core_dir_;
    std::shared_ptr<store::LogBuffer> log_ = std::make_shared<store::LogBuffer>();
    std::unique_ptr<LoopbackHttpServer> home_;
    std::mutex mutex_;
    std::vector<Running> servers_;
    std::string body_, token_;
    std::unique_ptr<LoopbackTlsServer> subscription_;
};

}  // namespace

int main(int argc, char** argv) {
    // Ends with the process that started it.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 0;

    // The signals that end it are taken by sigwait below, in every thread.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    try {
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) == "--client-core" && i + 1 < argc) {
                ensure_client_core(platform::path_from_utf8(argv[++i]));
            } else {
                std::fprintf(stderr, "usage: demo_provider [--client-core DIR]\n");
                return 2;
            }
        }
        std::optional<Provider> provider;
        provider.emplace();
        provider->announce();
        // Standard input steers it until it closes; only a signal ends it.
        std::thread([&provider] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::string answer = provider->command(line);
                std::printf("%s\n", answer.c_str());
                std::fflush(stdout);
            }
        }).detach();
        int received = 0;
        sigwait(&ending, &received);
        std::fflush(stdout);
        // The provider's destructor stops the cores and removes its folder; the reader
        // thread may still wait on standard input, so the process ends without waiting.
        provider.reset();
        std::_Exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo provider: %s\n", e.what());
        return 1;
    }
}
