#include "support/port_taker.h"

#include <sstream>

namespace ombrel::test {

PortTaker::PortTaker(const std::string& seam, int takes, Way way, std::size_t index)
    : takes_(takes), way_(way), index_(index) {
    seams_.act(seam, [this](std::string_view detail) { at_start(detail); });
}

void PortTaker::at_start(std::string_view detail) {
    std::vector<std::uint16_t> ports;
    std::istringstream in{std::string(detail)};
    for (unsigned port; in >> port;) ports.push_back(static_cast<std::uint16_t>(port));
    std::lock_guard lock(mutex_);
    starts_.push_back(ports);
    if (static_cast<int>(starts_.size()) > takes_ || index_ >= ports.size()) return;
    takers_.push_back(std::make_unique<Socks5Server>(ports[index_], way_ == Way::beside));
}

std::vector<std::vector<std::uint16_t>> PortTaker::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

std::vector<std::uint16_t> PortTaker::taken() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> ports;
    for (const auto& taker : takers_) ports.push_back(taker->port());
    return ports;
}

bool PortTaker::carried_anything() const {
    std::lock_guard lock(mutex_);
    for (const auto& taker : takers_)
        if (!taker->connects().empty()) return true;
    return false;
}

}  // namespace ombrel::test
