// The Discord client's pipes over the platform's pipe client.
#include <string>
#include <utility>

#include "discord/presence_task.h"
#include "ombrel/platform/pipe.h"

namespace ombrel::discord {
namespace {

class PipeIpcStream final : public IpcStream {
  public:
    explicit PipeIpcStream(platform::PipeStream pipe) : pipe_(std::move(pipe)) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
        co_return co_await pipe_.async_read_some(into);
    }

    asio::awaitable<Result<std::size_t>> write_some(std::span<const char> bytes) override {
        auto written = co_await pipe_.async_write_all(std::string_view(bytes.data(), bytes.size()));
        if (!written) co_return std::move(written).take_error();
        co_return bytes.size();
    }

  private:
    platform::PipeStream pipe_;
};

}  // namespace

Result<std::unique_ptr<IpcStream>> open_discord_pipe(const asio::any_io_executor& executor,
                                                     int number) {
    // Opened without sharing, with the identification security level: Discord may tell who
    // we are but cannot act as us.
    auto opened = platform::pipe_connect(
        executor, "\\\\.\\pipe\\discord-ipc-" + std::to_string(number), platform::PipeShare::none);
    if (!opened) return make_error(opened.error().text);
    return std::unique_ptr<IpcStream>(std::make_unique<PipeIpcStream>(std::move(opened).value()));
}

}  // namespace ombrel::discord
