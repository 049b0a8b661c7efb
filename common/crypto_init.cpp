#include "ombrel/common/crypto_init.h"

#include <gcrypt.h>

namespace ombrel {

bool ensure_crypto_ready() {
    // A function-local static is initialised exactly once even when threads race to it, which
    // is what gcry_check_version's first call needs.
    static const bool ready = [] {
        if (!gcry_check_version(GCRYPT_VERSION)) return false;
        // Nothing we hold is worth the locked secure-memory pool, and without this libgcrypt
        // warns about insecure memory on some systems.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

}  // namespace ombrel
