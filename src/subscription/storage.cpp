/*
 * Keeps the subscription in subscription.bin as JSON protected with dpapi_transform for the
 * current user. A save holds the guard from lock_file_saves while it removes or replaces the file;
 * a load reads it without that guard.
 */
#include "subscription/storage.h"

#include <system_error>

#include "ombrel/platform/files.h"
#include "store/atomic_file.h"
#include "store/protected_data.h"

namespace ombrel::subscription {

std::filesystem::path subscription_path(const std::filesystem::path& data_dir) {
    return data_dir / "subscription.bin";
}

void save_subscription(const std::filesystem::path& data_dir,
                       const std::optional<store::Subscription>& subscription) {
    const auto path = subscription_path(data_dir);
    // Held until return, so it covers both the removal and the write.
    auto saves = store::lock_file_saves(path);
    if (!subscription) {
        std::error_code ignored;
        // The error_code overload keeps a missing file or a failed removal from throwing.
        std::filesystem::remove(path, ignored);
        return;
    }
    auto blob = store::dpapi_transform(store::subscription_to_json(*subscription),
                                       store::ProtectDirection::Protect);
    // A protection failure returns before writing, so the old file stays.
    if (!blob) return;
    (void)store::write_file_atomic(path, *blob);
}

std::optional<store::Subscription> load_subscription(const std::filesystem::path& data_dir) {
    auto blob = platform::read_file(subscription_path(data_dir));
    if (!blob) return std::nullopt;
    // Each failing step below yields nullopt, and the file is never deleted.
    auto text = store::dpapi_transform(*blob, store::ProtectDirection::Unprotect);
    if (!text) return std::nullopt;
    auto subscription = store::subscription_from_json(*text);
    if (!subscription) return std::nullopt;
    return std::move(subscription).value();
}

}  // namespace ombrel::subscription
