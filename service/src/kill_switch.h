#pragma once
// The kill switch as the tunnel sees it: an owned engine whose release lifts the block,
// the way to arm it, and the lookup of the tunnel adapter.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/common/result.h"

namespace ombrel::service {

// The tunnel adapter's alias, as sing-box names it.
inline constexpr const char* kTunnelAdapter = "Ombrel";

// An armed kill switch: the block is in force exactly while this object holds what keeps
// it (the open filtering engine). Releasing it (destruction, reset, assignment) destroys
// that, which lifts the block. Move-only.
class WfpEngine {
  public:
    // Resource: what keeps the block. It may offer `Result<void> follow_adapter()`; one
    // that does not has nothing to re-aim, and follow_adapter succeeds at once.
    template <class Resource>
    explicit WfpEngine(Resource resource)
        : held_(std::make_unique<Holder<Resource>>(std::move(resource))) {}

    // Re-aims the block at the tunnel adapter as it is now (a restarted sing-box may make
    // its adapter anew), in one step: the new filters are in force before the old ones go.
    // Nothing changes when the block is aimed there already. Errors: "tunnel adapter not
    // found", or the failing WFP step's; the block then stays as it was.
    Result<void> follow_adapter() { return held_->follow_adapter(); }

  private:
    struct Held {
        virtual ~Held() = default;
        virtual Result<void> follow_adapter() = 0;
    };
    template <class Resource>
    struct Holder final : Held {
        explicit Holder(Resource r) : resource(std::move(r)) {}
        Result<void> follow_adapter() override {
            if constexpr (requires(Resource & r) { r.follow_adapter(); })
                return resource.follow_adapter();
            else
                return {};
        }
        Resource resource;
    };
    std::unique_ptr<Held> held_;
};

// The tunnel adapter's identifier, or nullopt while it does not exist.
std::optional<std::uint64_t> find_tunnel_luid();

// Blocks every connection outside the tunnel adapter, loopback, sing-box in the install
// folder, the local network and DHCP; the block lasts while the engine lives. Errors:
// "tunnel adapter not found" (nothing else is done), or the failing WFP step's name with
// ": 0x" and the code in eight lower-case hexadecimal digits; after a failure nothing of
// the kill switch is in force.
Result<WfpEngine> arm_kill_switch();

using LuidLookup = std::function<std::optional<std::uint64_t>()>;

// The same with the adapter lookup and the program list (full paths) given; the engine
// keeps both to re-aim the block later.
Result<WfpEngine> arm_kill_switch(LuidLookup find_luid, std::vector<std::string> programs);

}  // namespace ombrel::service
