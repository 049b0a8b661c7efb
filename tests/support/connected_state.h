#pragma once
// The client's state for the loops that run while a connection is up (the traffic monitor,
// the tunnel watchdog): the sandbox as its data and pipe folder, recording hooks, a recorded
// system proxy, and a connection to one server committed as a connect's commit leaves it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/core_child.h"
#include "ombrel/common/json.h"
#include "support/app_state.h"
#include "support/fake_proxy_platform.h"
#include "support/sandbox.h"

namespace ombrel::test {

class ConnectedState : public testing::Test {
  protected:
    static constexpr const char* kServerId = "aaaaaaaaaaaa";

    // Commits a connection to kServerId with the core, when one is given, as its core;
    // generation_ is the new one.
    void commit(std::optional<core::CoreChild> core = std::nullopt);
    // Starts the fake core following the script, from a folder of its own named `core_name`
    // and with the configuration, lets `prepare` fill in what the connect would have, and
    // commits a connection through it; core_pid_ is its process. Fails the test when the
    // core does not start.
    void connect_through_fake_core(const json::Value& script, const std::string& core_name,
                                   const json::Value& config = json::Value::object(),
                                   const std::function<void(core::CoreChild&)>& prepare = {});

    Sandbox box_;
    ScopedEnv pipe_dir_{"OMBREL_PIPE_DIR", box_.path().string()};
    TestApp app_ = make_test_app(box_.path());
    FakeProxyPlatform proxy_;
    std::uint64_t generation_ = 0;
    std::uint32_t core_pid_ = 0;
};

}  // namespace ombrel::test
