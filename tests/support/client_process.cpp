#include "support/client_process.h"

#include <stdexcept>

#include "ombrel/platform/paths.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace ombrel::test {
namespace {

// The built client placed in the program folder: a hard link where the file system allows,
// else a copy (the client finds its resources beside its own real path).
std::filesystem::path place_client(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto target = dir / platform::exe_name("ombrel");
    std::error_code ec;
    std::filesystem::create_hard_link(client_exe(), target, ec);
    if (ec) std::filesystem::copy_file(client_exe(), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

}  // namespace

ClientProcess::ClientProcess(ClientProcessOptions options, std::chrono::milliseconds limit) {
    sandbox_.emplace(options.home);
    platform::ProcessOptions o;
    o.program = !options.program.empty()       ? options.program
                : options.program_dir.empty() ? client_exe()
                                              : place_client(options.program_dir);
    o.args = {"--no-window"};
    o.args.insert(o.args.end(), options.args.begin(), options.args.end());
    o.env = sandbox_->env();
    o.env.insert(o.env.end(), options.env.begin(), options.env.end());
    // Nothing goes beyond loopback: the outside addresses the test does not give lead to a
    // port where nothing listens.
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(unused_loopback_port());
    for (const char* name : {"OMBREL_UPDATE_URL", "OMBREL_CONNECTIVITY_URL", "OMBREL_IP_INFO_URL",
                             "OMBREL_IP_INFO_FALLBACK_URL"}) {
        bool given = false;
        for (const auto& [n, v] : options.env) given = given || n == name;
        if (!given) o.env.emplace_back(name, nowhere + "/");
    }
    o.stdout_mode = platform::StdioMode::pipe;
    auto spawned = platform::Process::spawn(o);
    if (!spawned) throw std::runtime_error("client not started: " + spawned.error());
    process_.emplace(std::move(*spawned));

    // The first line on standard output names the page: "page: http://127.0.0.1:{port}/?token=...".
    auto out = process_->take_stdout();
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<std::string> url;
    while (!url && std::chrono::steady_clock::now() < deadline) {
        char buffer[512];
        auto got = out->read_some(buffer);
        if (!got || *got == 0) break;
        text.append(buffer, *got);
        auto start = text.find("page: ");
        auto end = start == std::string::npos ? start : text.find('\n', start);
        if (end != std::string::npos) url = text.substr(start + 6, end - start - 6);
    }
    if (!url) throw std::runtime_error("the client named no page: " + text);
    if (url->ends_with('\r')) url->pop_back();  // a Windows console line
    auto colon = url->rfind(':');
    port_ = static_cast<std::uint16_t>(std::stoi(url->substr(colon + 1)));
    socket_.emplace(port_, page_headers(port_, page_cookie(port_, *url)));
}

ClientProcess::~ClientProcess() {
    if (socket_) socket_->close();
    if (process_) {
        (void)process_->kill();
        (void)process_->wait_for(std::chrono::seconds(10));
    }
}

std::optional<json::Value> ClientProcess::next(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = socket_->receive(left);
    if (!message) return std::nullopt;
    if (message->contains("event")) {
        events_.emplace_back((*message)["event"].get<std::string>(),
                             message->contains("payload") ? (*message)["payload"] : json::Value());
    } else if (message->contains("id")) {
        replies_[(*message)["id"].get<std::int64_t>()] = *message;
    }
    return message;
}

void ClientProcess::listen(const std::string& event) {
    std::int64_t id = next_id_++;
    socket_->send({{"id", id}, {"op", "listen"}, {"event", event}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!replies_.count(id) && next(deadline)) {
    }
}

std::optional<CallReply> ClientProcess::call(const std::string& name, json::Value args,
                                             std::chrono::milliseconds limit) {
    std::int64_t id = next_id_++;
    socket_->send({{"id", id}, {"op", "invoke"}, {"name", name}, {"args", std::move(args)}});
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!replies_.count(id) && next(deadline)) {
    }
    auto it = replies_.find(id);
    if (it == replies_.end()) return std::nullopt;
    CallReply reply;
    reply.ok = it->second.value("ok", false);
    reply.value = reply.ok ? it->second.value("value", json::Value()) : it->second.value("error", json::Value());
    return reply;
}

bool ClientProcess::wait_events(
    const std::function<bool(const std::vector<std::pair<std::string, json::Value>>&)>& done,
    std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(events_))
        if (!next(deadline)) return done(events_);
    return true;
}

std::optional<std::uint32_t> ClientProcess::wait_exit(std::chrono::milliseconds limit) {
    auto code = process_->wait_for(limit);
    if (!code || !*code) return std::nullopt;
    return **code;
}

}  // namespace ombrel::test
