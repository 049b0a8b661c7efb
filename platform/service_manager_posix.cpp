// The Linux stand-in of the service manager: registrations in a JSON file, handles with
// their access rights in this process, and a dispatcher that runs the service in the
// foreground until SIGINT or SIGTERM. No process is started or stopped: "start" and
// "stop" only change the recorded state.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ombrel/platform/files.h"
#include "ombrel/platform/service_manager.h"

namespace ombrel::platform {
namespace {

using nlohmann::json;

Error scm_error() {
    return make_error(std::string(kServiceManagerError));
}

std::filesystem::path records_path() {
    if (const char* dir = std::getenv("OMBREL_SCM_DIR"); dir && *dir)
        return std::filesystem::path(dir) / "services.json";
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::filesystem::path(state) / "ombrel" / "services.json";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".local" / "state" / "ombrel" /
           "services.json";
}

class PosixServiceManager final : public ServiceManager {
  public:
    Result<ScHandle> open_manager(std::uint32_t access) override {
        std::lock_guard lock(mutex_);
        return add_handle({true, {}, access});
    }

    Result<ScHandle> open_service(ScHandle manager, std::string_view name,
                                  std::uint32_t access) override {
        std::lock_guard lock(mutex_);
        if (!allowed(manager, true, scm_access::kConnect)) return scm_error();
        json records = load();
        if (!records.contains(std::string(name))) return scm_error();
        return add_handle({false, std::string(name), access});
    }

    Result<ScHandle> create_service(ScHandle manager, const ServiceConfig& config,
                                    std::uint32_t access) override {
        std::lock_guard lock(mutex_);
        if (!allowed(manager, true, scm_access::kCreateService)) return scm_error();
        json records = load();
        if (records.contains(config.name)) return scm_error();
        json& r = records[config.name];
        write_config(r, config);
        r["description"] = nullptr;
        r["failure_actions"] = nullptr;
        r["state"] = scm_values::kStateStopped;
        if (!save(records)) return scm_error();
        return add_handle({false, config.name, access});
    }

    Result<void> change_config(ScHandle service, const ServiceConfig& config) override {
        return update(service, scm_access::kChangeConfig, [&](json& r) {
            write_config(r, config);
            return true;
        });
    }

    Result<void> set_description(ScHandle service, std::string_view description) override {
        return update(service, scm_access::kChangeConfig, [&](json& r) {
            r["description"] = std::string(description);
            return true;
        });
    }

    Result<void> set_failure_actions(ScHandle service, const FailureActions& a) override {
        return update(service, scm_access::kChangeConfig, [&](json& r) {
            json actions = json::array();
            for (const FailureAction& f : a.actions)
                actions.push_back({{"type", f.type}, {"delay_ms", f.delay_ms}});
            r["failure_actions"] = {{"reset_period_s", a.reset_period_s}, {"actions", actions}};
            return true;
        });
    }

    Result<void> control_stop(ScHandle service) override {
        return update(service, scm_access::kStop, [](json& r) {
            if (r["state"] != scm_values::kStateRunning) return false;  // not active
            r["state"] = scm_values::kStateStopped;
            return true;
        });
    }

    Result<std::uint32_t> query_state(ScHandle service) override {
        std::lock_guard lock(mutex_);
        if (!allowed(service, false, scm_access::kQueryStatus)) return scm_error();
        json records = load();
        auto it = records.find(handles_.at(service).name);
        if (it == records.end()) return scm_error();
        return (*it)["state"].get<std::uint32_t>();
    }

    Result<void> start(ScHandle service) override {
        return update(service, scm_access::kStart, [](json& r) {
            if (r["state"] == scm_values::kStateRunning) return false;  // already running
            r["state"] = scm_values::kStateRunning;
            return true;
        });
    }

    Result<void> remove(ScHandle service) override {
        std::lock_guard lock(mutex_);
        if (!allowed(service, false, scm_access::kRemove)) return scm_error();
        json records = load();
        if (!records.erase(handles_.at(service).name) || !save(records)) return scm_error();
        return {};
    }

    void close(ScHandle handle) override {
        std::lock_guard lock(mutex_);
        handles_.erase(handle);
    }

  private:
    struct Handle {
        bool manager;
        std::string name;
        std::uint32_t access;
    };

    ScHandle add_handle(Handle h) {
        ScHandle id = next_++;
        handles_[id] = std::move(h);
        return id;
    }

    bool allowed(ScHandle h, bool manager, std::uint32_t right) const {
        auto it = handles_.find(h);
        return it != handles_.end() && it->second.manager == manager &&
               (it->second.access & right) == right;
    }

    static void write_config(json& r, const ServiceConfig& c) {
        r["display_name"] = c.display_name;
        r["service_type"] = c.service_type;
        r["start_type"] = c.start_type;
        r["error_control"] = c.error_control;
        r["command_line"] = c.command_line;
    }

    template <class F>
    Result<void> update(ScHandle service, std::uint32_t right, F&& change) {
        std::lock_guard lock(mutex_);
        if (!allowed(service, false, right)) return scm_error();
        json records = load();
        auto it = records.find(handles_.at(service).name);
        if (it == records.end() || !change(*it) || !save(records)) return scm_error();
        return {};
    }

    // The registrations by name; an unreadable file counts as none.
    static json load() {
        auto text = read_file(records_path());
        if (!text) return json::object();
        json j = json::parse(*text, nullptr, false);
        return j.is_object() ? j : json::object();
    }

    static bool save(const json& records) {
        auto path = records_path();
        auto tmp = path;
        tmp += ".tmp";
        return create_dirs(path.parent_path()) && write_file_durable(tmp, records.dump(2)) &&
               rename_replace(tmp, path);
    }

    std::mutex mutex_;
    std::map<ScHandle, Handle> handles_;
    ScHandle next_ = 1;
};

class PosixServiceControl final : public ServiceControl {
  public:
    bool register_handler(std::string_view, ControlHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        return true;
    }
    bool report_status(const ServiceStatus&) override { return true; }

    void control(std::uint32_t code) {
        ControlHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(code);
    }

  private:
    std::mutex mutex_;
    ControlHandler handler_;
};

}  // namespace

ServiceManager& system_service_manager() {
    static PosixServiceManager manager;
    return manager;
}

Result<void> run_service_dispatcher(std::string_view,
                                    std::function<void(ServiceControl&)> service_main) {
    // The service's threads inherit a mask that holds SIGINT and SIGTERM back, so that only
    // this thread receives them and turns them into a stop control.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

    PosixServiceControl control;
    std::atomic<bool> done{false};
    std::thread service([&] {
        service_main(control);
        done = true;
    });
    const timespec tick{0, 100'000'000};
    while (!done) {
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) control.control(scm_control::kStop);
    }
    service.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return {};
}

}  // namespace ombrel::platform
