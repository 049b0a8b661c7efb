#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback_tls.h"

namespace ombrel::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

StreamOpener tls_opener(const TestPki& pki) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(pki.leaf_cert_pem));
    context->use_private_key(asio::buffer(pki.leaf_key_pem), asio::ssl::context::pem);
    return [context](tcp::socket socket) -> asio::awaitable<std::unique_ptr<ByteStream>> {
        auto stream = std::make_unique<AsioByteStream<asio::ssl::stream<tcp::socket>>>(
            std::move(socket), *context);
        co_await stream->stream().async_handshake(asio::ssl::stream_base::server,
                                                  asio::use_awaitable);
        co_return stream;
    };
}

}  // namespace

LoopbackTlsServer::LoopbackTlsServer(const TestPki& pki, HttpScript script)
    : LoopbackHttpServer(std::move(script), tls_opener(pki), "localhost", "https") {}

}  // namespace ombrel::test
