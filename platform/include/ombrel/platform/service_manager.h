#pragma once
// The service control manager: registering, configuring, starting, stopping and removing a
// service (the installer's side), and the dispatcher, control handler and status reports
// (the running service's side).
//
// Windows: the SCM itself (advapi32). Every failed call is reported as the fixed text
// "IO error in winapi call", without the system's code, which is how the service reports
// such failures.
// Linux stand-in: there is no service manager. Registrations are recorded in a JSON file
// (services.json in $OMBREL_SCM_DIR, else $XDG_STATE_HOME/ombrel, else
// ~/.local/state/ombrel) with their state; no process is started or stopped. Handles carry
// the access rights they were opened with, and each call checks the right it needs, as the
// SCM does. The dispatcher runs the service's main function in the foreground and turns
// SIGINT and SIGTERM into a stop control.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/result.h"

namespace ombrel::platform {

// The text of every failed call to the service manager.
inline constexpr std::string_view kServiceManagerError = "IO error in winapi call";

// Access rights, with their Windows values.
namespace scm_access {
inline constexpr std::uint32_t kConnect = 0x0001;        // SC_MANAGER_CONNECT
inline constexpr std::uint32_t kCreateService = 0x0002;  // SC_MANAGER_CREATE_SERVICE
inline constexpr std::uint32_t kChangeConfig = 0x0002;   // SERVICE_CHANGE_CONFIG
inline constexpr std::uint32_t kQueryStatus = 0x0004;    // SERVICE_QUERY_STATUS
inline constexpr std::uint32_t kStart = 0x0010;          // SERVICE_START
inline constexpr std::uint32_t kStop = 0x0020;           // SERVICE_STOP
inline constexpr std::uint32_t kRemove = 0x10000;        // DELETE
}  // namespace scm_access

// Service states (SERVICE_STOPPED, ...) and the values of a registration, as Windows has them.
namespace scm_values {
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kOwnProcess = 0x10;  // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t kAutoStart = 2;      // SERVICE_AUTO_START
inline constexpr std::uint32_t kErrorNormal = 1;    // SERVICE_ERROR_NORMAL
inline constexpr std::uint32_t kActionRestart = 1;  // SC_ACTION_RESTART
}  // namespace scm_values

// An open handle of the service manager or of a service; 0 is never a valid handle.
using ScHandle = std::uintptr_t;

// What a registration holds besides its name's description and failure actions. The
// account is never passed: a new service runs as LocalSystem, an update keeps its account.
struct ServiceConfig {
    std::string name;
    std::string display_name;
    std::uint32_t service_type = 0;
    std::uint32_t start_type = 0;
    std::uint32_t error_control = 0;
    std::string command_line;  // the program's path and arguments, quoted for Windows
};

struct FailureAction {
    std::uint32_t type = 0;  // SC_ACTION_*
    std::uint32_t delay_ms = 0;
    friend bool operator==(const FailureAction&, const FailureAction&) = default;
};

// No reboot message and no command: only the reset period and the actions.
struct FailureActions {
    std::uint32_t reset_period_s = 0;
    std::vector<FailureAction> actions;
    friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

// The installer's side. Tests put a fake in its place.
class ServiceManager {
  public:
    virtual ~ServiceManager() = default;

    // OpenSCManagerW on the local machine and its active database.
    virtual Result<ScHandle> open_manager(std::uint32_t access) = 0;
    // OpenServiceW.
    virtual Result<ScHandle> open_service(ScHandle manager, std::string_view name,
                                          std::uint32_t access) = 0;
    // CreateServiceW with the whole configuration; no group, tag, dependencies or account.
    virtual Result<ScHandle> create_service(ScHandle manager, const ServiceConfig& config,
                                            std::uint32_t access) = 0;
    // ChangeServiceConfigW: type, start type, error control, command line and display name.
    virtual Result<void> change_config(ScHandle service, const ServiceConfig& config) = 0;
    // ChangeServiceConfig2W with SERVICE_CONFIG_DESCRIPTION.
    virtual Result<void> set_description(ScHandle service, std::string_view description) = 0;
    // ChangeServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS.
    virtual Result<void> set_failure_actions(ScHandle service, const FailureActions& actions) = 0;
    // ControlService with SERVICE_CONTROL_STOP.
    virtual Result<void> control_stop(ScHandle service) = 0;
    // QueryServiceStatusEx with SC_STATUS_PROCESS_INFO: the current state.
    virtual Result<std::uint32_t> query_state(ScHandle service) = 0;
    // StartServiceW without arguments.
    virtual Result<void> start(ScHandle service) = 0;
    // DeleteService.
    virtual Result<void> remove(ScHandle service) = 0;
    // CloseServiceHandle.
    virtual void close(ScHandle handle) = 0;
};

// The machine's service manager (the Linux stand-in on Linux).
ServiceManager& system_service_manager();

// Control codes and answers of a control handler.
namespace scm_control {
inline constexpr std::uint32_t kStop = 1;              // SERVICE_CONTROL_STOP
inline constexpr std::uint32_t kInterrogate = 4;       // SERVICE_CONTROL_INTERROGATE
inline constexpr std::uint32_t kShutdown = 5;          // SERVICE_CONTROL_SHUTDOWN
inline constexpr std::uint32_t kNoError = 0;           // NO_ERROR
inline constexpr std::uint32_t kNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr std::uint32_t kAcceptStop = 0x1;      // SERVICE_ACCEPT_STOP
inline constexpr std::uint32_t kAcceptShutdown = 0x4;  // SERVICE_ACCEPT_SHUTDOWN
}  // namespace scm_control

// One SERVICE_STATUS report of an own-process service.
struct ServiceStatus {
    std::uint32_t current_state = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint_ms = 0;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Answers a control code (NO_ERROR or ERROR_CALL_NOT_IMPLEMENTED). Called on the
// dispatcher's thread; it must not block.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// The running service's side, as its main function uses it. Tests put a fake in its place.
class ServiceControl {
  public:
    virtual ~ServiceControl() = default;
    // RegisterServiceCtrlHandlerExW; false when it fails.
    virtual bool register_handler(std::string_view name, ControlHandler handler) = 0;
    // SetServiceStatus on the registered handle; false when it fails.
    virtual bool report_status(const ServiceStatus& status) = 0;
};

// StartServiceCtrlDispatcherW with one service of this name, whose main function gets the
// control side to use. Returns when the service has stopped; an error (the fixed text) when
// the dispatcher cannot start, as when the program was not started by the SCM.
Result<void> run_service_dispatcher(std::string_view name,
                                    std::function<void(ServiceControl&)> service_main);

}  // namespace ombrel::platform
