/*
 * Lays out an install folder for the service with a fake sing-box, either under the sandbox or
 * under the real program-files folder. It reads back what the fake and the service wrote there.
 * LineClient talks to the service's pipe one line at a time, reading through a coroutine on the
 * pipe's executor and waiting on a future.
 */
#include "support/service_sandbox.h"

#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrel/platform/paths.h"

namespace ombrel::test {

ServiceSandbox::ServiceSandbox(Base base)
    : pipe_dir_("OMBREL_PIPE_DIR", platform::path_to_utf8(sandbox_.path())) {
    if (base == Base::sandbox) {
        program_files_.emplace(sandbox_.path());
        install_dir_ = sandbox_.path() / "Ombrel" / "Service";
    } else {
        // Leftovers of an earlier run are cleared first, and owned_root_ marks the folder for
        // removal at the end. In the sandbox case owned_root_ stays empty and the sandbox removes
        // everything.
        owned_root_ = platform::program_files_dir() / "Ombrel";
        remove_tree(owned_root_);
        install_dir_ = owned_root_ / "Service";
    }
    std::filesystem::create_directories(install_dir_);
    // Copied under the name sing-box, in the platform's executable form.
    std::filesystem::copy_file(fakes_dir() / platform::exe_name("fake_sing_box"),
                               install_dir_ / platform::exe_name("sing-box"));
}

ServiceSandbox::~ServiceSandbox() {
    if (owned_root_.empty()) return;
    remove_tree(owned_root_);
}

std::vector<nlohmann::json> ServiceSandbox::runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(install_dir_ / "fake-sing-box.runs", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // A line that the fake is still writing is not a record yet.
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) out.push_back(std::move(record));
    }
    return out;
}

bool ServiceSandbox::singbox_up() const {
    auto all = runs();
    // Only the latest record counts: sing-box is up when the pid of its last run is still alive.
    return !all.empty() && process_alive(all.back()["pid"].get<unsigned>());
}

void ServiceSandbox::control(const std::string& lines) const {
    std::ofstream(install_dir_ / "fake-sing-box.control", std::ios::binary | std::ios::trunc)
        << lines << "\n";
}

std::string ServiceSandbox::log() const {
    std::ifstream in(install_dir_ / "service.log", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ServiceSandbox::logged(const std::string& message) const {
    std::istringstream lines(log());
    std::string line;
    while (std::getline(lines, line)) {
        auto space = line.find(' ');
        // A line matches when it is one or more digits, one space and exactly the message: "1712
        // started" matches "started", but "x1 started" does not.
        if (space != std::string::npos && space > 0 &&
            line.find_first_not_of("0123456789") == space && line.substr(space + 1) == message)
            return true;
    }
    return false;
}

platform::Process start_service_program(std::vector<std::string> args,
                                        const std::filesystem::path& program) {
    platform::ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    auto p = platform::Process::spawn(o);
    if (!p) throw std::runtime_error(p.error());
    return std::move(*p);
}

std::optional<std::uint32_t> exit_code(platform::Process& program,
                                       std::chrono::milliseconds limit) {
    auto code = program.wait_for(limit);
    // None when the program has not ended within the limit.
    if (!code) return std::nullopt;
    return *code;
}

LineClient::LineClient(const boost::asio::any_io_executor& ex, const std::string& name) {
    // Retries the connection every 5 ms for wait_for's default ten seconds, since the service may
    // not have opened its pipe yet.
    bool connected = wait_for([&] {
        auto r = platform::pipe_connect(ex, name);
        if (!r.ok()) return false;
        stream_.emplace(std::move(r.value()));
        return true;
    });
    if (!connected) throw std::runtime_error("the pipe did not answer");
}

void LineClient::send(std::string_view bytes) {
    auto w = stream_->write_all(bytes);
    if (!w) throw std::runtime_error(w.error());
}

std::optional<std::string> LineClient::read_line(std::chrono::milliseconds limit) {
    // The deadline covers every read of this call, not each one.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Bytes after a line feed stay in pending_ for the next call, and the line is returned
        // without its line feed.
        auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        char buf[4096];
        // The read runs as a coroutine on the stream's executor, so another thread must be running
        // that executor for the future to be fulfilled.
        auto read = boost::asio::co_spawn(
            stream_->get_executor(),
            [&]() -> boost::asio::awaitable<std::optional<std::size_t>> {
                auto n = co_await stream_->async_read_some(buf);
                co_return n ? std::optional<std::size_t>(*n) : std::nullopt;
            },
            boost::asio::use_future);
        if (read.wait_until(deadline) == std::future_status::timeout) {
            stream_->cancel();
            read.wait();  // the buffer is in use until then
            throw std::runtime_error("no line within the time limit");
        }
        auto n = read.get();
        // A read error or the end of the stream gives none, and any partial line is left in
        // pending_.
        if (!n || *n == 0) return std::nullopt;
        pending_.append(buf, *n);
    }
}

std::string LineClient::ask(std::string_view request_line) {
    send(request_line);
    auto reply = read_line();
    if (!reply) throw std::runtime_error("connection closed without a reply");
    return *reply;
}

void LineClient::close() {
    stream_->close();
}

}  // namespace ombrel::test
