#pragma once
// A started Xray core as its owner holds it: the connection core in the application state,
// the probe core in a latency pass. Started by start_core (core/core_process.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/core_output.h"
#include "core/core_ports.h"
#include "ombrel/platform/process.h"
#include "ombrel/common/result.h"

namespace ombrel::core {

// A second hold on a core process that lets another party end it: the state keeps one for
// the core of a connect attempt that has not committed, so that a newer attempt or a
// disconnect can end that core. It holds the process itself, never its bare id, so it can
// never end an unrelated process that was given the id after the core had gone. Copyable.
class PendingCore {
  public:
    explicit PendingCore(std::shared_ptr<platform::Process> process)
        : process_(std::move(process)) {}

    std::uint32_t pid() const { return process_->pid(); }
    // Ends the process without waiting for it; a core that has already ended is left alone.
    void kill() const { (void)process_->kill(); }

  private:
    std::shared_ptr<platform::Process> process_;
};

// One started core process: its handle and, for the connection core, its local ports.
// Move-only. Dropping it, or replacing it by assignment, ends its process without waiting;
// stop_core ends it and waits.
class CoreChild {
  public:
    explicit CoreChild(platform::Process process, std::shared_ptr<CoreOutput> output = nullptr)
        : process_(std::make_shared<platform::Process>(std::move(process))),
          output_(std::move(output)) {}
    CoreChild(CoreChild&&) noexcept = default;
    CoreChild& operator=(CoreChild&& other) noexcept {
        if (this != &other) {
            end();
            process_ = std::move(other.process_);
            output_ = std::move(other.output_);
            ports = other.ports;
        }
        return *this;
    }
    CoreChild(const CoreChild&) = delete;
    CoreChild& operator=(const CoreChild&) = delete;
    ~CoreChild() { end(); }

    // The ports of the core's configuration, as the connect sequence settled them; zero for
    // a core started without them (the probe core).
    core::CorePorts ports{};

    std::uint32_t pid() const { return process_->pid(); }

    // The exit code once the core has exited, nullopt while it runs. Does not wait.
    Result<std::optional<std::uint32_t>> try_wait() { return process_->try_wait(); }
    // The same, waiting up to `limit` for the exit.
    Result<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds limit) {
        return process_->wait_for(limit);
    }

    // A hold that can end this core from elsewhere.
    PendingCore pending() const { return PendingCore(process_); }

    // What its output has told so far; null for a core whose output nobody reads.
    const std::shared_ptr<CoreOutput>& output() const { return output_; }

    // Ends the process and waits for it; every error is ignored. The child is empty after.
    void stop() {
        if (!process_) return;
        (void)process_->kill();
        (void)process_->wait();
        process_.reset();
    }

  private:
    void end() {
        if (process_) (void)process_->kill();
        process_.reset();
    }

    std::shared_ptr<platform::Process> process_;
    std::shared_ptr<CoreOutput> output_;
};

}  // namespace ombrel::core
