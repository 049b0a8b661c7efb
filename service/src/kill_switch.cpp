#include "kill_switch.h"

#include "kill_switch_filters.h"
#include "ombrel/shared/service_files.h"
#include "ombrel/platform/netif.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/wfp.h"

namespace ombrel::service {
namespace {

// The open engine with the filter set it enforces, and what it takes to rebuild that set
// for the adapter as it is now.
class FilterBlock {
  public:
    FilterBlock(platform::wfp::Engine engine, LuidLookup find_luid,
                std::vector<std::string> programs)
        : engine_(std::move(engine)),
          find_luid_(std::move(find_luid)),
          programs_(std::move(programs)) {}

    Result<void> follow_adapter() {
        auto luid = find_luid_();
        if (!luid) return make_error("tunnel adapter not found");
        auto set = kill_switch_filters(*luid, programs_);
        if (set == engine_.filters()) return {};
        return engine_.replace(set);
    }

  private:
    platform::wfp::Engine engine_;
    LuidLookup find_luid_;
    std::vector<std::string> programs_;
};

}  // namespace

std::optional<std::uint64_t> find_tunnel_luid() {
    return platform::find_interface(kTunnelAdapter);
}

Result<WfpEngine> arm_kill_switch(LuidLookup find_luid, std::vector<std::string> programs) {
    auto luid = find_luid();
    if (!luid) return make_error("tunnel adapter not found");
    auto engine = platform::wfp::Engine::arm(kill_switch_filters(*luid, programs));
    if (!engine) return std::move(engine).take_error();
    return WfpEngine(FilterBlock(std::move(*engine), std::move(find_luid), std::move(programs)));
}

Result<WfpEngine> arm_kill_switch() {
    // sing-box's own connections (its direct outbound among them) are always allowed.
    return arm_kill_switch(
        find_tunnel_luid,
        {platform::path_to_utf8(service_install_dir() / platform::exe_name("sing-box"))});
}

}  // namespace ombrel::service
