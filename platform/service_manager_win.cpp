#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>

#include "ombrel/platform/service_manager.h"
#include "win_text.h"

namespace ombrel::platform {
namespace {

Error scm_error() {
    return make_error(std::string(kServiceManagerError));
}

SC_HANDLE native(ScHandle h) {
    return reinterpret_cast<SC_HANDLE>(h);
}
ScHandle wrap(SC_HANDLE h) {
    return reinterpret_cast<ScHandle>(h);
}

Result<void> check(BOOL ok) {
    if (!ok) return scm_error();
    return {};
}

class WinServiceManager final : public ServiceManager {
  public:
    Result<ScHandle> open_manager(std::uint32_t access) override {
        SC_HANDLE h = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, access);
        if (!h) return scm_error();
        return wrap(h);
    }

    Result<ScHandle> open_service(ScHandle manager, std::string_view name,
                                  std::uint32_t access) override {
        SC_HANDLE h = OpenServiceW(native(manager), to_wide(name).c_str(), access);
        if (!h) return scm_error();
        return wrap(h);
    }

    Result<ScHandle> create_service(ScHandle manager, const ServiceConfig& c,
                                    std::uint32_t access) override {
        SC_HANDLE h = CreateServiceW(native(manager), to_wide(c.name).c_str(),
                                     to_wide(c.display_name).c_str(), access, c.service_type,
                                     c.start_type, c.error_control, to_wide(c.command_line).c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!h) return scm_error();
        return wrap(h);
    }

    Result<void> change_config(ScHandle service, const ServiceConfig& c) override {
        return check(ChangeServiceConfigW(native(service), c.service_type, c.start_type,
                                          c.error_control, to_wide(c.command_line).c_str(), nullptr,
                                          nullptr, nullptr, nullptr, nullptr,
                                          to_wide(c.display_name).c_str()));
    }

    Result<void> set_description(ScHandle service, std::string_view description) override {
        std::wstring text = to_wide(description);
        SERVICE_DESCRIPTIONW d{text.data()};
        return check(ChangeServiceConfig2W(native(service), SERVICE_CONFIG_DESCRIPTION, &d));
    }

    Result<void> set_failure_actions(ScHandle service, const FailureActions& a) override {
        std::vector<SC_ACTION> actions;
        for (const FailureAction& f : a.actions)
            actions.push_back({static_cast<SC_ACTION_TYPE>(f.type), f.delay_ms});
        SERVICE_FAILURE_ACTIONSW fa{};
        fa.dwResetPeriod = a.reset_period_s;
        fa.lpRebootMsg = nullptr;
        fa.lpCommand = nullptr;
        fa.cActions = static_cast<DWORD>(actions.size());
        fa.lpsaActions = actions.empty() ? nullptr : actions.data();
        return check(ChangeServiceConfig2W(native(service), SERVICE_CONFIG_FAILURE_ACTIONS, &fa));
    }

    Result<void> control_stop(ScHandle service) override {
        SERVICE_STATUS status{};
        return check(ControlService(native(service), SERVICE_CONTROL_STOP, &status));
    }

    Result<std::uint32_t> query_state(ScHandle service) override {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(native(service), SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
            return scm_error();
        return static_cast<std::uint32_t>(status.dwCurrentState);
    }

    Result<void> start(ScHandle service) override {
        return check(StartServiceW(native(service), 0, nullptr));
    }

    Result<void> remove(ScHandle service) override { return check(DeleteService(native(service))); }

    void close(ScHandle handle) override { CloseServiceHandle(native(handle)); }
};

// The one service of this process: its name, main function and control handler. The
// handler stays for the life of the process, since the SCM may call it until the last
// status report has been made.
struct Dispatch {
    std::wstring name;
    std::function<void(ServiceControl&)> main;
    std::mutex mutex;
    ControlHandler handler;
};

Dispatch& dispatch() {
    static Dispatch d;
    return d;
}

DWORD WINAPI handler_ex(DWORD control, DWORD, LPVOID, LPVOID) {
    Dispatch& d = dispatch();
    ControlHandler handler;
    {
        std::lock_guard lock(d.mutex);
        handler = d.handler;
    }
    return handler ? handler(control) : ERROR_CALL_NOT_IMPLEMENTED;
}

class WinServiceControl final : public ServiceControl {
  public:
    bool register_handler(std::string_view name, ControlHandler handler) override {
        Dispatch& d = dispatch();
        {
            std::lock_guard lock(d.mutex);
            d.handler = std::move(handler);
        }
        status_ = RegisterServiceCtrlHandlerExW(to_wide(name).c_str(), handler_ex, nullptr);
        return status_ != nullptr;
    }

    bool report_status(const ServiceStatus& s) override {
        if (!status_) return false;
        SERVICE_STATUS st{};
        st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        st.dwCurrentState = s.current_state;
        st.dwControlsAccepted = s.controls_accepted;
        st.dwWin32ExitCode = s.win32_exit_code;
        st.dwServiceSpecificExitCode = s.service_specific_exit_code;
        st.dwCheckPoint = s.check_point;
        st.dwWaitHint = s.wait_hint_ms;
        return SetServiceStatus(status_, &st) != FALSE;
    }

  private:
    SERVICE_STATUS_HANDLE status_ = nullptr;
};

void WINAPI service_main_entry(DWORD, LPWSTR*) {
    WinServiceControl control;
    dispatch().main(control);
}

}  // namespace

ServiceManager& system_service_manager() {
    static WinServiceManager manager;
    return manager;
}

Result<void> run_service_dispatcher(std::string_view name,
                                    std::function<void(ServiceControl&)> service_main) {
    Dispatch& d = dispatch();
    d.name = to_wide(name);
    d.main = std::move(service_main);
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), service_main_entry}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return scm_error();
    return {};
}

}  // namespace ombrel::platform
