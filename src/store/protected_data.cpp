/*
 * Calls the platform's current-user protect or unprotect function according to direction and
 * returns its result unchanged.
 */
#include "store/protected_data.h"

#include "ombrel/platform/protect.h"

namespace ombrel::store {

std::optional<std::string> dpapi_transform(std::string_view bytes, ProtectDirection direction) {
    return direction == ProtectDirection::Protect ? platform::protect_for_user(bytes)
                                                  : platform::unprotect_for_user(bytes);
}

}  // namespace ombrel::store
