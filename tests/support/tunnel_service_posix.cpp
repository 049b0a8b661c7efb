#include "support/tunnel_service.h"

#include <unistd.h>

#include <filesystem>

#include "svc/service_client.h"

namespace ombrel::test {
namespace {

const std::filesystem::path kUnshare = "/usr/bin/unshare";

}  // namespace

std::optional<std::string> TunnelService::unavailable() {
    if (::geteuid() != 0) return "a TUN adapter needs root";
    if (!std::filesystem::exists(kUnshare)) return "no " + kUnshare.string();
    return std::nullopt;
}

TunnelService::TunnelService() {
    box.control("adapter=1");
}

bool TunnelService::start() {
    process.start({kUnshare.string(), "--net", "--"});
    return wait_for([] { return svc::service_hello().ok(); });
}

}  // namespace ombrel::test
