#pragma once
// One lock around every hand-over of the system proxy between connections.
//
// A connect attempt's take-over (its generation check, the saving of the user's proxy, the
// write of ours and the record of our port) and every hand-back (a disconnect, a give-up,
// the restore when TUN mode follows proxy mode) run under it. So a disconnect can never give
// the user's proxy back between an attempt's check and its write, leaving ours on a port
// that is about to close, and no attempt can save our own proxy as the user's while another
// is still giving the user's back.
//
// Lock order: this lock, then the state lock (then the system proxy's own). It is never
// taken with the state lock held (debug builds check), and never held across a wait for the
// network or the service.

#include <mutex>

namespace ombrel::engine {

[[nodiscard]] std::unique_lock<std::mutex> lock_system_side();

}  // namespace ombrel::engine
