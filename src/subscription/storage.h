#pragma once
// subscription.bin in the per-user data folder: the stored subscription's compact JSON,
// protected for the current Windows user, written atomically; read once at start. Storage
// failures are never reported and never stop the program.

#include <filesystem>
#include <optional>

#include "store/records.h"

namespace ombrel::subscription {

// The data folder joined with "subscription.bin".
std::filesystem::path subscription_path(const std::filesystem::path& data_dir);

// With a subscription: its compact JSON, protected for the current user, replaces
// subscription.bin atomically. When protecting or writing fails the previous file stays as it
// was (an older subscription is better than none). Without one: the file is removed; a
// missing file is no error. Nothing is reported.
void save_subscription(const std::filesystem::path& data_dir,
                       const std::optional<store::Subscription>& subscription);

// The subscription in subscription.bin, or none when the file is missing, unreadable, not
// protected data of this user, or not a subscription's JSON form. The file is left as it is.
std::optional<store::Subscription> load_subscription(const std::filesystem::path& data_dir);

}  // namespace ombrel::subscription
