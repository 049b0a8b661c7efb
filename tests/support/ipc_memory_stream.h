#pragma once
// An in-memory stand-in for a Discord pipe: reads come from a fixed byte string in chunks of
// a chosen size and end with the end of the stream; writes are collected, or refused, or
// never complete, as a test chooses.

#include <algorithm>
#include <cstddef>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discord/ipc_stream.h"

namespace ombrel::test {

class MemoryIpcStream final : public discord::IpcStream {
  public:
    enum class WriteMode { Accept, AcceptNothing, Fail, Stall };

    explicit MemoryIpcStream(std::string input = {}, std::size_t read_chunk = 1 << 20)
        : input_(std::move(input)), read_chunk_(read_chunk) {}

    WriteMode write_mode = WriteMode::Accept;
    std::size_t write_chunk = 1 << 20;  // bytes one write attempt accepts
    std::string write_error;            // given in WriteMode::Fail
    std::string written;

    std::size_t consumed() const { return pos_; }

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
        std::size_t n = std::min({into.size(), read_chunk_, input_.size() - pos_});
        std::copy_n(input_.data() + pos_, n, into.data());
        pos_ += n;
        co_return n;
    }

    boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const char> bytes) override {
        switch (write_mode) {
            case WriteMode::AcceptNothing:
                co_return std::size_t{0};
            case WriteMode::Fail:
                co_return make_error(write_error);
            case WriteMode::Stall: {
                boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                                boost::asio::steady_timer::time_point::max());
                co_await never.async_wait(boost::asio::use_awaitable);
                co_return std::size_t{0};
            }
            case WriteMode::Accept:
                break;
        }
        std::size_t n = std::min(bytes.size(), write_chunk);
        written.append(bytes.data(), n);
        co_return n;
    }

  private:
    std::string input_;
    std::size_t read_chunk_;
    std::size_t pos_ = 0;
};

}  // namespace ombrel::test
