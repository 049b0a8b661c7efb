#pragma once
// libgcrypt must be initialised once per process before any other call into it. Every user
// of libgcrypt (digests, signatures, the data protection stand-in) calls this first; it is
// cheap after the first call and safe from any thread.

namespace ombrel {

// Initialises libgcrypt on the first call (version check, no secure memory, initialisation
// finished); later calls return at once. Returns false when the linked library is older than
// the headers we were built with, in which case libgcrypt must not be used.
bool ensure_crypto_ready();

}  // namespace ombrel
