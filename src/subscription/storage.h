#pragma once
// subscription.bin in the per-user data folder: the stored subscription's compact JSON,
// protected for the current Windows user, written atomically; read once at start. Storage
// failures are never reported and never stop the program.

#include <filesystem>
#include <optional>

#include "store/records.h"

namespace ombrel {
class AppState;
}

namespace ombrel::subscription {

// The data folder joined with "subscription.bin".
std::filesystem::path subscription_path(const std::filesystem::path& data_dir);

// With a subscription: its compact JSON, protected for the current user, replaces
// subscription.bin atomically. When protecting or writing fails the previous file stays as it
// was (an older subscription is better than none). Without one: the file is removed; a
// missing file is no error. Nothing is reported.
void save_subscription(const std::filesystem::path& data_dir,
                       const std::optional<Subscription>& subscription);

// The subscription in subscription.bin, or none when the file is missing, unreadable, not
// protected data of this user, or not a subscription's JSON form. The file is left as it is.
std::optional<Subscription> load_subscription(const std::filesystem::path& data_dir);

// Saves the state's current subscription (or removes the file when there is none): the copy
// is taken under the state lock inside the file's save lock, so overlapping saves always
// leave the newest state on disk. Takes the state lock itself: never call it with the lock
// held. Every change of the state's subscription is followed by this call.
void persist_subscription(AppState& app);

}  // namespace ombrel::subscription
