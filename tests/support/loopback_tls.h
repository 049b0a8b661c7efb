#pragma once
// Host only (OpenSSL): a certificate authority made for the test, and the scripted loopback
// HTTP server behind TLS with a certificate of that authority.

#include <string>

#include "support/loopback_http.h"
#include "support/sandbox.h"

namespace ombrel::test {

struct TestPki {
    std::string ca_pem;         // the authority's certificate, to trust in the client
    std::string leaf_cert_pem;  // for the DNS name "localhost", signed by the authority
    std::string leaf_key_pem;

    // Makes a fresh authority and leaf with the openssl command line in the sandbox (the
    // authority's certificate as ca.pem there). With `loopback_address` the leaf is also for
    // the address 127.0.0.1, for links that must name a host with a dot.
    static TestPki make(const Sandbox& sandbox, bool loopback_address = false);
};

class LoopbackTlsServer : public LoopbackHttpServer {
  public:
    // url() gives "https://localhost:{port}{path}", the name the certificate is for.
    explicit LoopbackTlsServer(const TestPki& pki, HttpScript script = {});
};

}  // namespace ombrel::test
