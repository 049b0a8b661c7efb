#pragma once
// The running connection core as the application state keeps it.
//
// For now only the record's place: the core process module adds the child process and its
// local ports. Dropping the record will end the process without waiting for it.

namespace ombrel {

struct CoreChild {};

}  // namespace ombrel
