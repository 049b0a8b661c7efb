// The install sequence on the host, for real: the Linux stand-in of the service manager
// records the registration, and the files are copied and removed in a sandbox.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "installation.h"
#include "ombrel/platform/files.h"
#include "support/sandbox.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The machine's files, with the running program placed where the test says.
class FilesFrom final : public InstallFiles {
  public:
    explicit FilesFrom(fs::path self) : self_(std::move(self)) {}
    Result<fs::path> program_path() override { return self_; }
    Result<void> create_dirs(const fs::path& d) override { return sys().create_dirs(d); }
    Result<void> copy_file(const fs::path& f, const fs::path& t) override {
        return sys().copy_file(f, t);
    }
    Result<void> delete_file(const fs::path& f) override { return sys().delete_file(f); }
    Result<void> remove_dir(const fs::path& d) override { return sys().remove_dir(d); }

  private:
    static InstallFiles& sys() { return system_install_files(); }
    fs::path self_;
};

class InstallOnHost : public ::testing::Test {
  protected:
    json records() {
        auto text = platform::read_file(box / "scm" / "services.json");
        return text ? json::parse(*text) : json::object();
    }
    Installer installer(InstallFiles& files) {
        return {platform::system_service_manager(), files, dir,
                [this](const std::string& l) { log.push_back(l); }, [](auto) {}};
    }
    test::Sandbox box;
    test::ScopedEnv scm_dir{"OMBREL_SCM_DIR", (box / "scm").string()};
    fs::path dir = box / "Program Files" / "Ombrel" / "Service";
    std::vector<std::string> log;
};

TEST_F(InstallOnHost, InstallTwiceThenUninstall) {
    box.write("download/ombrel-svc", "service program");
    box.write("download/sing-box", "tunnel program");
    FilesFrom from_download(box / "download" / "ombrel-svc");

    ASSERT_TRUE(install_self(installer(from_download)));
    EXPECT_EQ(box.read("Program Files/Ombrel/Service/ombrel-svc"), "service program");
    EXPECT_EQ(box.read("Program Files/Ombrel/Service/sing-box"), "tunnel program");
    json r = records()["OmbrelService"];
    EXPECT_EQ(r["command_line"], "\"" + (dir / "ombrel-svc").string() + "\" run");
    EXPECT_EQ(r["display_name"], "Ombrel VPN Service");
    EXPECT_EQ(r["start_type"], 2);
    EXPECT_EQ(r["state"], 4);
    EXPECT_EQ(r["description"], "Runs the Ombrel VPN tunnel (TUN mode) and kill switch.");
    EXPECT_EQ(r["failure_actions"]["actions"].size(), 3u);

    // Again, from the install folder itself: stopped, rewritten and started once more.
    FilesFrom from_installed(dir / "ombrel-svc");
    ASSERT_TRUE(install_self(installer(from_installed)));
    EXPECT_EQ(records()["OmbrelService"]["state"], 4);
    EXPECT_EQ(log, (std::vector<std::string>{"installed 0.1.2", "installed 0.1.2"}));

    box.write("Program Files/Ombrel/Service/service.log", "1 line\n");
    box.write("Program Files/Ombrel/Service/sing-box.json", "{}");
    ASSERT_TRUE(uninstall_self(installer(from_download)));
    EXPECT_FALSE(records().contains("OmbrelService"));
    EXPECT_FALSE(fs::exists(box / "Program Files" / "Ombrel"));
    EXPECT_TRUE(fs::exists(box / "Program Files"));

    // Nothing left to remove is no failure.
    EXPECT_TRUE(uninstall_self(installer(from_download)));
}

TEST_F(InstallOnHost, UninstallFromTheInstalledProgramKeepsItsFile) {
    box.write("download/ombrel-svc", "s");
    box.write("download/sing-box", "t");
    FilesFrom from_download(box / "download" / "ombrel-svc");
    ASSERT_TRUE(install_self(installer(from_download)));
    FilesFrom from_installed(dir / "ombrel-svc");
    ASSERT_TRUE(uninstall_self(installer(from_installed)));
    EXPECT_FALSE(records().contains("OmbrelService"));
    EXPECT_TRUE(fs::exists(dir / "ombrel-svc"));
    EXPECT_FALSE(fs::exists(dir / "sing-box"));
}

TEST_F(InstallOnHost, AMissingProgramFailsTheCopy) {
    box.write("download/ombrel-svc", "s");
    FilesFrom from_download(box / "download" / "ombrel-svc");
    auto r = install_self(installer(from_download));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "copy sing-box: No such file or directory (os error 2)");
    EXPECT_FALSE(records().contains("OmbrelService"));
}

// The stand-in checks the right each call needs against the handle's rights, as the SCM
// does, so a wrong access mask shows up on the host.
TEST_F(InstallOnHost, StandInChecksAccessRights) {
    namespace access = platform::scm_access;
    auto& scm = platform::system_service_manager();
    auto weak = scm.open_manager(access::kConnect);
    ASSERT_TRUE(weak);
    EXPECT_FALSE(scm.create_service(*weak, {"S", "S", 0x10, 3, 1, "x"}, access::kStart));
    auto strong = scm.open_manager(access::kConnect | access::kCreateService);
    ASSERT_TRUE(strong);
    auto created = scm.create_service(*strong, {"S", "S", 0x10, 3, 1, "x"}, access::kStart);
    ASSERT_TRUE(created);
    EXPECT_FALSE(scm.query_state(*created));
    EXPECT_FALSE(scm.remove(*created));
    EXPECT_TRUE(scm.start(*created));
    auto full =
        scm.open_service(*strong, "S", access::kStop | access::kQueryStatus | access::kRemove);
    ASSERT_TRUE(full);
    EXPECT_EQ(scm.query_state(*full).value_or(0), 4u);
    EXPECT_FALSE(scm.start(*full));
    EXPECT_TRUE(scm.control_stop(*full));
    EXPECT_FALSE(scm.control_stop(*full));  // not running any more
    EXPECT_TRUE(scm.remove(*full));
    EXPECT_FALSE(scm.open_service(*strong, "S", access::kQueryStatus));
    for (auto h : {*weak, *strong, *created, *full}) scm.close(h);
}

}  // namespace
}  // namespace ombrel::service
