#include "installation.h"

#include <array>
#include <optional>

#include "ombrel/common/service_protocol.h"
#include "ombrel/platform/files.h"
#include "ombrel/platform/paths.h"
#include "ombrel/platform/process.h"

namespace ombrel::service {

namespace fs = std::filesystem;
using platform::ScHandle;
using platform::ServiceManager;
namespace access = platform::scm_access;
namespace values = platform::scm_values;

namespace {

constexpr std::uint32_t kInstallManagerAccess = access::kConnect | access::kCreateService;  // 0x3
constexpr std::uint32_t kExistingServiceAccess =
    access::kStop | access::kStart | access::kQueryStatus | access::kChangeConfig;  // 0x36
constexpr std::uint32_t kNewServiceAccess =
    access::kStart | access::kQueryStatus | access::kChangeConfig;   // 0x16
constexpr std::uint32_t kUninstallManagerAccess = access::kConnect;  // 0x1
constexpr std::uint32_t kUninstallServiceAccess =
    access::kRemove | access::kStop | access::kQueryStatus;  // 0x10024

constexpr int kStopQueries = 50;
constexpr std::chrono::milliseconds kStopPause{200};
constexpr int kCopyAttempts = 20;
constexpr std::chrono::milliseconds kCopyPause{250};

// A service-manager handle closed when it goes out of scope.
class ScopedHandle {
  public:
    ScopedHandle(ServiceManager& scm, ScHandle handle) : scm_(scm), handle_(handle) {}
    ~ScopedHandle() {
        if (handle_) scm_.close(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScHandle get() const { return handle_; }

  private:
    ServiceManager& scm_;
    ScHandle handle_;
};

std::string prefixed(std::string_view context, const std::string& error) {
    return std::string(context) + ": " + error;
}

// Asks the service to stop and waits until it has, a query fails, or the queries run out;
// the stop request's own failure (a service that does not run) changes nothing.
void stop_and_wait(const Installer& in, ScHandle service) {
    (void)in.scm.control_stop(service);
    for (int i = 0; i < kStopQueries; ++i) {
        auto state = in.scm.query_state(service);
        if (!state || *state == values::kStateStopped) return;
        in.pause(kStopPause);
    }
}

Result<void> copy_with_retries(const Installer& in, const fs::path& from, const fs::path& to,
                               const std::string& name) {
    std::string last;
    for (int i = 0; i < kCopyAttempts; ++i) {
        auto copied = in.files.copy_file(from, to);
        if (copied) return {};
        last = copied.error();
        in.pause(kCopyPause);
    }
    return make_error("copy " + name + ": " + last);
}

platform::ServiceConfig registration(const fs::path& target) {
    fs::path program = target / platform::exe_name("ombrel-svc");
    return {std::string(kServiceName),
            "Ombrel VPN Service",
            values::kOwnProcess,
            values::kAutoStart,
            values::kErrorNormal,
            platform::quote_command_line_arg(platform::path_to_utf8(program)) + " " +
                platform::quote_command_line_arg("run")};
}

// Restart 3 s after each failure; the failure count resets after a day without one.
platform::FailureActions failure_actions() {
    platform::FailureAction restart{values::kActionRestart, 3000};
    return {86400, {restart, restart, restart}};
}

class SystemInstallFiles final : public InstallFiles {
  public:
    Result<fs::path> program_path() override { return platform::program_path(); }
    Result<void> create_dirs(const fs::path& dir) override { return platform::create_dirs(dir); }
    Result<void> copy_file(const fs::path& from, const fs::path& to) override {
        return platform::copy_file_replace(from, to);
    }
    Result<void> delete_file(const fs::path& file) override { return platform::delete_file(file); }
    Result<void> remove_dir(const fs::path& dir) override {
        return platform::remove_empty_dir(dir);
    }
};

}  // namespace

std::string usage_text() {
    return "usage: ombrel-svc install | uninstall | run";
}

InstallFiles& system_install_files() {
    static SystemInstallFiles files;
    return files;
}

Result<ScHandle> open_installed_service(ServiceManager& scm, ScHandle manager,
                                        std::uint32_t rights) {
    return scm.open_service(manager, kServiceName, rights);
}

Result<void> set_service_description(ServiceManager& scm, ScHandle service) {
    return scm.set_description(service, "Runs the Ombrel VPN tunnel (TUN mode) and kill switch.");
}

Result<void> install_self(const Installer& in) {
    auto self = in.files.program_path();
    if (!self) return std::move(self).take_error();
    const fs::path source = self->parent_path();
    if (source.empty()) return make_error("no source folder");
    const fs::path& target = in.install_dir;

    auto manager = in.scm.open_manager(kInstallManagerAccess);
    if (!manager) return make_error(prefixed("service manager", manager.error()));
    ScopedHandle manager_handle(in.scm, *manager);

    auto existing = open_installed_service(in.scm, *manager, kExistingServiceAccess);
    ScopedHandle existing_handle(in.scm, existing ? *existing : 0);
    if (existing) stop_and_wait(in, *existing);

    if (auto made = in.files.create_dirs(target); !made)
        return make_error("create " + platform::path_to_utf8(target) + ": " + made.error());

    for (const std::string& name :
         {platform::exe_name("ombrel-svc"), platform::exe_name("sing-box")}) {
        const fs::path from = source / name, to = target / name;
        if (from == to) continue;  // running from the install folder
        if (auto copied = copy_with_retries(in, from, to, name); !copied) return copied;
    }

    const platform::ServiceConfig config = registration(target);
    ScHandle service = 0;
    std::optional<ScopedHandle> created_handle;
    if (existing) {
        if (auto changed = in.scm.change_config(*existing, config); !changed)
            return make_error(prefixed("update service", changed.error()));
        service = *existing;
    } else {
        auto created = in.scm.create_service(*manager, config, kNewServiceAccess);
        if (!created) return make_error(prefixed("create service", created.error()));
        service = *created;
        created_handle.emplace(in.scm, service);
    }
    (void)set_service_description(in.scm, service);
    (void)in.scm.set_failure_actions(service, failure_actions());
    if (auto started = in.scm.start(service); !started)
        return make_error(prefixed("start service", started.error()));
    in.log("installed " + std::string(kServiceVersion));
    return {};
}

Result<void> uninstall_self(const Installer& in) {
    auto manager = in.scm.open_manager(kUninstallManagerAccess);
    if (!manager) return std::move(manager).take_error();
    ScopedHandle manager_handle(in.scm, *manager);

    // A service that cannot be opened (absent, or no right to it) counts as not installed.
    if (auto service = open_installed_service(in.scm, *manager, kUninstallServiceAccess)) {
        ScopedHandle service_handle(in.scm, *service);
        stop_and_wait(in, *service);
        if (auto removed = in.scm.remove(*service); !removed)
            return make_error(prefixed("delete service", removed.error()));
    }

    const fs::path& folder = in.install_dir;
    auto self = in.files.program_path();
    const std::array<std::string, 5> names = {platform::exe_name("sing-box"), "sing-box.json",
                                              "service.log", "service.old.log",
                                              platform::exe_name("ombrel-svc")};
    for (const std::string& name : names) {
        const fs::path file = folder / name;
        if (self && file == *self) continue;  // the running program cannot go
        (void)in.files.delete_file(file);
    }
    (void)in.files.remove_dir(folder);
    (void)in.files.remove_dir(folder.parent_path());
    return {};
}

}  // namespace ombrel::service
