#pragma once
// Protection of stored secrets (the subscription file) for the current user.

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::store {

enum class ProtectDirection { Protect, Unprotect };

// The bytes protected for, or turned back from protection for, the current user; nullopt on
// any failure, including data of another user or data that was changed.
std::optional<std::string> dpapi_transform(std::string_view bytes, ProtectDirection direction);

}  // namespace ombrel::store
