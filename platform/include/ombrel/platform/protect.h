#pragma once
// Data protection for the current user: bytes protected here can be turned back only by the
// same user on the same system. Windows uses DPAPI (no entropy, no description, no prompt).
// The Linux stand-in seals the bytes with AES-256-GCM under a random per-user key kept in a
// file of mode 0600 in the user's data folder; it is not interchangeable with DPAPI's format.

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::platform {

// The protected form of the bytes, or nullopt when protection fails.
std::optional<std::string> protect_for_user(std::string_view bytes);

// The original bytes, or nullopt when the data is not protected data of this user, has been
// changed, or cannot be turned back for any other reason.
std::optional<std::string> unprotect_for_user(std::string_view bytes);

}  // namespace ombrel::platform
