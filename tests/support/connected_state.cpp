#include "support/connected_state.h"

#include <utility>

#include "core/core_process.h"
#include "support/core_dirs.h"

namespace ombrel::test {

void ConnectedState::commit(std::optional<core::CoreChild> core) {
    generation_ = commit_connection(app_.state(), kServerId, std::move(core));
}

void ConnectedState::connect_through_fake_core(
    const json::Value& script, const std::string& core_name, const json::Value& config,
    const std::function<void(core::CoreChild&)>& prepare) {
    auto core = core::start_core(fake_core_dir(box_, script, core_name), config,
                                 app_.state().log_ring, "core");
    ASSERT_TRUE(core) << core.error();
    core_pid_ = core->pid();
    if (prepare) prepare(*core);
    commit(std::move(*core));
}

}  // namespace ombrel::test
