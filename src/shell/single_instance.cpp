#include "shell/single_instance.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ombrel/common/json.h"
#include "ombrel/platform/instance_lock.h"
#include "ombrel/platform/pipe.h"

namespace ombrel::shell {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kMaxMessage = 64 * 1024;
// Only this user (and the system) may open the pipe.
constexpr std::string_view kPipeSecurity = "D:P(A;;GA;;;OW)(A;;GA;;;SY)";

// The listener lives as long as its serving coroutine, which may resume after the guard
// has gone; the flag tells it to stop. The coroutine runs on a strand, where the listener is
// also closed: never beside an accept or a new instance on another of the runtime's threads.
struct Listening {
    Listening(platform::PipeListener l, asio::strand<asio::any_io_executor> s)
        : listener(std::move(l)), strand(std::move(s)) {}
    platform::PipeListener listener;
    asio::strand<asio::any_io_executor> strand;
    std::atomic<bool> stopped{false};
};

// How long the end of the first instance waits for its runtime to close the pipe (so that the
// next start finds it free); a runtime that no longer runs leaves it to the listener's end.
constexpr auto kCloseWait = std::chrono::seconds(2);

class FirstInstance : public SingleInstance {
  public:
    FirstInstance(platform::InstanceLock lock, std::shared_ptr<Listening> listening)
        : lock_(std::move(lock)), listening_(std::move(listening)) {}
    ~FirstInstance() override {
        listening_->stopped = true;
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        asio::dispatch(listening_->strand, [listening = listening_, closed] {
            listening->listener.close();
            closed->set_value();
        });
        done.wait_for(kCloseWait);
    }

    static asio::awaitable<void> serve(std::shared_ptr<Listening> listening, SecondStartHandler handler) {
        // The first instance is made by start(). Each next one is made as soon as a client
        // has taken the last, before that client is read or let go: while the name has no
        // instance of ours, another account could create it and receive later starts.
        while (!listening->stopped) {
            auto client = co_await listening->listener.accept();
            if (listening->stopped) co_return;
            auto next = listening->listener.create_instance();
            if (client) co_await serve_client(*client, handler);
            if (!next) co_return;
        }
    }

  private:
    static asio::awaitable<void> serve_client(platform::PipeStream& client,
                                              const SecondStartHandler& handler) {
        auto message = co_await read_message(client);
        if (!message) co_return;
        std::vector<std::string> args;
        std::string cwd;
        auto parsed = json::parse(*message);
        if (!parsed || !parsed->is_object()) co_return;
        if (auto a = parsed->find("args"); a != parsed->end() && a->is_array())
            for (const auto& v : *a)
                if (v.is_string()) args.push_back(v.get<std::string>());
        if (auto c = parsed->find("cwd"); c != parsed->end() && c->is_string()) cwd = c->get<std::string>();
        (void)co_await client.async_write_all("ok\n");
        handler(std::move(args), std::move(cwd));
    }

    // One line, read within 5 seconds, of at most kMaxMessage bytes.
    static asio::awaitable<std::optional<std::string>> read_message(platform::PipeStream& stream) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
        std::string text;
        auto reading = [&]() -> asio::awaitable<bool> {
            char buffer[4096];
            while (text.size() < kMaxMessage) {
                auto n = co_await stream.async_read_some(buffer);
                if (!n || *n == 0) co_return false;
                text.append(buffer, *n);
                if (text.find('\n') != std::string::npos) co_return true;
            }
            co_return false;
        };
        auto outcome = co_await (reading() || limit.async_wait(asio::use_awaitable));
        if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
        co_return text.substr(0, text.find('\n'));
    }

    platform::InstanceLock lock_;
    std::shared_ptr<Listening> listening_;
};

// Hands the start over to the first instance: tries for a few seconds, as that one may be
// starting itself and not listen yet.
void tell_first_instance(std::string_view pipe, const std::vector<std::string>& args,
                         const std::string& cwd) {
    asio::io_context io;
    std::string message = json::to_compact(json::Value{{"args", args}, {"cwd", cwd}}) + "\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        auto connected = platform::pipe_connect(io.get_executor(), pipe);
        if (connected.ok()) {
            auto* stream = &connected.value();
            // This start holds the foreground (the user just started it); the first
            // instance may take it over to bring its window up with the focus.
            if (auto first = stream->peer_process_id()) platform::hand_foreground_to(*first);
            if (stream->write_all(message)) {
                char ack[8];
                (void)stream->read_some(ack);
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::start(const asio::any_io_executor& io,
                                                              std::string_view identifier,
                                                              std::vector<std::string> args,
                                                              std::string cwd,
                                                              SecondStartHandler on_second_start) {
    std::string name = std::string(identifier) + ".instance";
    auto lock = platform::InstanceLock::try_claim(name);
    if (!lock) return std::move(lock).take_error();
    std::string pipe = platform::instance_pipe_name(name);
    if (!*lock) {
        tell_first_instance(pipe, args, cwd);
        return std::unique_ptr<SingleInstance>();
    }
    auto listener = platform::PipeListener::open(io, pipe, kPipeSecurity);
    if (!listener) return std::move(listener).take_error();
    if (auto created = listener->create_instance(); !created) return std::move(created).take_error();
    auto listening = std::make_shared<Listening>(std::move(*listener), asio::make_strand(io));
    asio::co_spawn(listening->strand, FirstInstance::serve(listening, std::move(on_second_start)), asio::detached);
    return std::unique_ptr<SingleInstance>(new FirstInstance(std::move(**lock), std::move(listening)));
}

}  // namespace ombrel::shell
