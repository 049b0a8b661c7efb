/*
 * Makes a throwaway certificate authority and a leaf certificate for localhost in the sandbox
 * folder by running openssl through the shell, then reads back the CA certificate, the leaf
 * certificate and the leaf key.
 */
#include <cstdlib>
#include <stdexcept>

#include "support/loopback_tls.h"

namespace ombrel::test {

TestPki TestPki::make(const Sandbox& sandbox, bool loopback_address) {
    const std::string dir = sandbox.path().string();
    sandbox.write("leaf.ext",
                  std::string("subjectAltName=DNS:localhost") +
                      (loopback_address ? ",IP:127.0.0.1" : "") +
                      "\n"
                  "basicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
    // `set -e` stops at the first failing command; all output is discarded, and both certificates
    // are valid for two days.
    const std::string script =
        "set -e; cd '" + dir +
        "'; exec >/dev/null 2>&1;"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj '/CN=Ombrel Test CA' -keyout ca.key -out ca.pem"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost'"
        " -keyout leaf.key -out leaf.csr;"
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile leaf.ext -out leaf.pem";
    // A nonzero exit throws; the reads below count on all three files being there after success.
    if (std::system(("sh -c \"" + script + "\"").c_str()) != 0)
        throw std::runtime_error("openssl could not make the test certificates");
    return TestPki{*sandbox.read("ca.pem"), *sandbox.read("leaf.pem"), *sandbox.read("leaf.key")};
}

}  // namespace ombrel::test
