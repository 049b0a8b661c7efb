#pragma once
// The kinds of notification the client shows, with their fields. The texts and the rules for
// showing them belong to notify.

#include <cstdint>
#include <string>
#include <variant>

namespace ombrel::state {

namespace notice {
// The server that stopped answering and the one now in use, by display name.
struct Failover {
    std::string from;
    std::string to;
};
// One sentence ending with a period, already in the settings' language.
struct Disconnected {
    std::string reason;
};
// Whole days left, at least 1.
struct ExpiresSoon {
    std::int64_t days = 1;
};
struct Expired {};
struct UpdateAvailable {
    std::string version;
};
}  // namespace notice

using Notice = std::variant<notice::Failover, notice::Disconnected, notice::ExpiresSoon,
                            notice::Expired, notice::UpdateAvailable>;

}  // namespace ombrel::state
