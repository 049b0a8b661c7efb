#pragma once
// The kill switch as the tunnel sees it: an owned engine whose release lifts the block,
// the way to arm it, and the lookup of the tunnel adapter.

#include <cstdint>
#include <memory>
#include <optional>

#include "ombrel/result.h"

namespace ombrel::service {

// The tunnel adapter's alias, as sing-box names it.
inline constexpr const char* kTunnelAdapter = "Ombrel";

// An armed kill switch: the block is in force exactly while this object holds what keeps
// it (the open filtering engine). Releasing it (destruction, reset, assignment) destroys
// that, which lifts the block. Move-only.
class WfpEngine {
  public:
    WfpEngine() = default;

    template <class Resource>
    explicit WfpEngine(Resource resource)
        : held_(new Resource(std::move(resource)),
                [](void* p) { delete static_cast<Resource*>(p); }) {}

  private:
    std::unique_ptr<void, void (*)(void*)> held_{nullptr, [](void*) {}};
};

// The tunnel adapter's identifier, or nullopt while it does not exist.
std::optional<std::uint64_t> find_tunnel_luid();

// Blocks every connection outside the tunnel; the block lasts while the engine lives.
Result<WfpEngine> arm_kill_switch();

}  // namespace ombrel::service
