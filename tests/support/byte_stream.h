#pragma once
// The byte stream a loopback HTTP session speaks over: a plain TCP socket or a TLS stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace ombrel::test {

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Throws on end of stream and errors, like every use_awaitable operation.
    virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer) = 0;
    virtual boost::asio::awaitable<void> write_all(boost::asio::const_buffer buffer) = 0;
};

// A ByteStream over any Asio stream (a socket, an ssl::stream).
template <class Stream>
class AsioByteStream final : public ByteStream {
  public:
    template <class... Args>
    explicit AsioByteStream(Args&&... args) : stream_(std::forward<Args>(args)...) {}
    Stream& stream() { return stream_; }
    boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer) override {
        co_return co_await stream_.async_read_some(buffer, boost::asio::use_awaitable);
    }
    boost::asio::awaitable<void> write_all(boost::asio::const_buffer buffer) override {
        co_await boost::asio::async_write(stream_, buffer, boost::asio::use_awaitable);
    }

  private:
    Stream stream_;
};

// Turns an accepted socket into the session's stream (a TLS handshake, for instance).
using StreamOpener = std::function<boost::asio::awaitable<std::unique_ptr<ByteStream>>(
    boost::asio::ip::tcp::socket)>;

// The plain TCP stream.
boost::asio::awaitable<std::unique_ptr<ByteStream>> open_plain_stream(
    boost::asio::ip::tcp::socket socket);

}  // namespace ombrel::test
