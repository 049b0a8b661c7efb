// The byte-stream operations of PipeStream, the same on both targets: only the native
// object differs (a named-pipe handle or a Unix socket).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrel/platform/os_error.h"
#include "pipe_native.h"

namespace ombrel::platform {
namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

std::string pipe_error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace detail

namespace {

Result<std::size_t> read_outcome(const error_code& ec, std::size_t n) {
    if (!ec) return n;
    if (detail::pipe_end_of_stream(ec)) return std::size_t{0};
    return make_error(detail::pipe_error_text(ec));
}

Error zero_write() {
    // The pipe took nothing although no error was reported; retrying could spin forever,
    // so it counts as a pipe that no longer carries data.
    return make_error(
        detail::pipe_error_text(asio::error::make_error_code(asio::error::broken_pipe)));
}

}  // namespace

PipeStream::PipeStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeStream::PipeStream(PipeStream&&) noexcept = default;
PipeStream& PipeStream::operator=(PipeStream&&) noexcept = default;
PipeStream::~PipeStream() = default;

Result<std::size_t> PipeStream::read_some(std::span<char> buffer) {
    error_code ec;
    std::size_t n = impl_->pipe.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    return read_outcome(ec, n);
}

Result<void> PipeStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        error_code ec;
        std::size_t n = impl_->pipe.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) return make_error(detail::pipe_error_text(ec));
        if (n == 0) return zero_write();
        bytes.remove_prefix(n);
    }
    return {};
}

asio::awaitable<Result<std::size_t>> PipeStream::async_read_some(std::span<char> buffer) {
    auto [ec, n] = co_await impl_->pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
    co_return read_outcome(ec, n);
}

asio::awaitable<Result<void>> PipeStream::async_write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto [ec, n] = co_await impl_->pipe.async_write_some(
            asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return make_error(detail::pipe_error_text(ec));
        if (n == 0) co_return zero_write();
        bytes.remove_prefix(n);
    }
    co_return Result<void>{};
}

void PipeStream::cancel() {
    error_code ec;
    impl_->pipe.cancel(ec);
}

void PipeStream::Impl::close() {
    error_code ec;
    if (!instances) {
        if (pipe.is_open()) pipe.close(ec);
        return;
    }
    // Taken out first: the count may go with this last hold of it, after the lock.
    std::shared_ptr<PipeInstances> counted = std::move(instances);
    std::lock_guard lock(counted->mutex);
    if (pipe.is_open()) pipe.close(ec);
    --counted->open;
}

void PipeStream::close() {
    impl_->close();
}

bool PipeStream::is_open() const {
    return impl_->pipe.is_open();
}

PipeStream::executor_type PipeStream::get_executor() {
    return impl_->pipe.get_executor();
}

}  // namespace ombrel::platform
