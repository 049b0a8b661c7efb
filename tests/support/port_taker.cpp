/*
 * Records every core start announced at the seam and, for the first `takes` starts, occupies one
 * of its announced ports with a SOCKS server, then checks a client's log against what was taken.
 * The seam callback at_start fills starts_ and takers_ under mutex_; starts() and taken() copy
 * them out under the same lock, and lost_in_order pairs the i-th loss line with the i-th taken
 * start.
 */
#include "support/port_taker.h"

#include <algorithm>
#include <sstream>

namespace ombrel::test {

PortTaker::PortTaker(const std::string& seam, int takes, Way way, std::size_t index)
    : takes_(takes), way_(way), index_(index) {
    seams_.act(seam, [this](std::string_view detail) { at_start(detail); });
}

void PortTaker::at_start(std::string_view detail) {
    std::vector<std::uint16_t> ports;
    std::istringstream in{std::string(detail)};
    // The detail is read as whitespace-separated numbers up to the first non-number; "4100 4101"
    // gives {4100, 4101}.
    for (unsigned port; in >> port;) ports.push_back(static_cast<std::uint16_t>(port));
    std::lock_guard lock(mutex_);
    starts_.push_back(ports);
    // The start is recorded even when nothing is taken, whether it is past the first `takes`
    // starts or lists no port at index_.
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

testing::AssertionResult PortTaker::lost_in_order(const std::vector<std::string>& lines,
                                                  const std::string& prefix,
                                                  const std::string& core) const {
    const std::string held = " is held by another program";
    const std::string unbound = " was taken before " + core + " could bind it";
    struct Loss {
        std::uint16_t port;
        bool held;
    };
    std::vector<Loss> losses;
    for (const std::string& line : lines) {
        if (!line.starts_with(prefix + "port ")) continue;
        // Skips the prefix and the five characters of "port "; with prefix "pass: ", the line
        // "pass: port 4100 is held by another program" gives port 4100 and a held loss.
        const std::string rest = line.substr(prefix.size() + 5);
        const auto space = rest.find(' ');
        const std::string said = space == std::string::npos ? "" : rest.substr(space);
        if (said != held && said != unbound) continue;
        losses.push_back({static_cast<std::uint16_t>(std::stoul(rest.substr(0, space))), said == held});
    }
    const auto starts = this->starts();
    const auto taken = this->taken();
    const auto all = [&] { return "\n" + testing::PrintToString(lines); };
    // More losses than taken starts pass; only the first taken.size() losses are checked.
    if (losses.size() < taken.size())
        return testing::AssertionFailure() << losses.size() << " losses logged for " << taken.size()
                                           << " starts taken from" << all();
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const Loss& loss = losses[i];
        // The lost port must appear exactly once among that start's ports.
        const bool of_the_start =
            i < starts.size() && std::count(starts[i].begin(), starts[i].end(), loss.port) == 1;
        if (!of_the_start)
            return testing::AssertionFailure() << "start " << i + 1 << " lost port " << loss.port
                                               << ", not one of its own" << all();
        // Losing the taken port passes as either kind, except beside, where it must be held; a
        // loss of another port must be the "taken before" kind.
        if (loss.port == taken[i]) {
            if (way_ == Way::beside && !loss.held)
                return testing::AssertionFailure()
                       << "port " << loss.port << " shared, not found held" << all();
        } else if (loss.held) {
            return testing::AssertionFailure() << "start " << i + 1 << " found port " << loss.port
                                               << " held, where " << taken[i] << " was taken"
                                               << all();
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace ombrel::test
