// Installation and removal against fakes of the service manager and the file system: the
// calls in their order with their access rights, the waits and retries, the error texts,
// and every handle closed on every path.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "installation.h"
#include "ombrel/platform/paths.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;
using platform::exe_name;
using platform::ScHandle;

// The single error text every failing fake call returns; expected messages are built by prefixing
// it, e.g. "update service: " + kScmError.
const std::string kScmError = "IO error in winapi call";

// A service manager that records every call as text and fails the calls it is told to.
class FakeScm final : public platform::ServiceManager {
  public:
    // Calls that open handles are recorded with the name and access mask in hex, so tests compare
    // the sequence as exact strings.
    std::vector<std::string> calls;
    std::set<std::string> failing;                  // call names that fail
    // Answers are popped from the front; once the list is empty every query answers stopped, so
    // any wait loop ends.
    std::vector<std::uint32_t> states;              // query_state answers in turn; then stopped
    // TearDown and several cases require this to be empty when the installer returns.
    std::set<ScHandle> open;                        // handles not yet closed
    std::optional<platform::ServiceConfig> config;  // of the last create or change
    std::optional<std::string> description;
    std::optional<platform::FailureActions> actions;

    Result<ScHandle> open_manager(std::uint32_t access) override {
        return handle("open_manager " + hex(access), "open_manager");
    }
    // An unopened manager handle fails the test through EXPECT, not through the call's result.
    Result<ScHandle> open_service(ScHandle m, std::string_view name,
                                  std::uint32_t access) override {
        EXPECT_TRUE(open.count(m));
        return handle("open_service " + std::string(name) + " " + hex(access), "open_service");
    }
    Result<ScHandle> create_service(ScHandle m, const platform::ServiceConfig& c,
                                    std::uint32_t access) override {
        EXPECT_TRUE(open.count(m));
        config = c;
        return handle("create_service " + hex(access), "create_service");
    }
    Result<void> change_config(ScHandle s, const platform::ServiceConfig& c) override {
        config = c;
        return call(s, "change_config");
    }
    Result<void> set_description(ScHandle s, std::string_view d) override {
        description = std::string(d);
        return call(s, "set_description");
    }
    Result<void> set_failure_actions(ScHandle s, const platform::FailureActions& a) override {
        actions = a;
        return call(s, "set_failure_actions");
    }
    Result<void> control_stop(ScHandle s) override { return call(s, "control_stop"); }
    // A failing query records the call and returns its error without consuming a queued state.
    Result<std::uint32_t> query_state(ScHandle s) override {
        if (auto r = call(s, "query_state"); !r) return std::move(r).take_error();
        if (states.empty()) return platform::scm_values::kStateStopped;
        std::uint32_t next = states.front();
        states.erase(states.begin());
        return next;
    }
    Result<void> start(ScHandle s) override { return call(s, "start"); }
    Result<void> remove(ScHandle s) override { return call(s, "remove"); }
    // erase returns 0 for a handle not in open, which catches both a double close and a close of a
    // handle never handed out.
    void close(ScHandle h) override {
        calls.push_back("close " + std::to_string(h));
        EXPECT_EQ(open.erase(h), 1u) << "closed twice or never opened: " << h;
    }

  private:
    static std::string hex(std::uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", v);
        return buf;
    }
    // The text is recorded before the failure check, so failed opens still appear in calls. Only
    // successful opens take a number: in a first install open_manager gets 1, open_service fails,
    // and create_service gets 2, giving "close 2", "close 1".
    Result<ScHandle> handle(std::string text, const std::string& name) {
        calls.push_back(std::move(text));
        if (failing.count(name)) return make_error(kScmError);
        ScHandle h = next_++;
        open.insert(h);
        return h;
    }
    // A call on a closed handle is reported as a test failure but still recorded and answered.
    Result<void> call(ScHandle s, const std::string& name) {
        EXPECT_TRUE(open.count(s)) << name << " on a closed handle";
        calls.push_back(name);
        if (failing.count(name)) return make_error(kScmError);
        return {};
    }
    ScHandle next_ = 1;
};

class FakeFiles final : public InstallFiles {
  public:
    // Tests replace this with an error, or a path without a parent, to steer where the installer
    // copies from.
    Result<fs::path> self = fs::path("Downloads") / exe_name("ombrel-svc");
    std::vector<std::string> calls;
    // Each failure's text ends in "os error" 32 plus the failures still left after it.
    std::map<std::string, int> copy_failures;  // file name -> attempts that fail
    bool fail_create = false;

    Result<fs::path> program_path() override { return self; }
    Result<void> create_dirs(const fs::path& dir) override {
        calls.push_back("create_dirs " + dir.string());
        if (fail_create) return make_error("Access is denied. (os error 5)");
        return {};
    }
    Result<void> copy_file(const fs::path& from, const fs::path& to) override {
        calls.push_back("copy " + from.string() + " -> " + to.string());
        // operator[] inserts 0 for a name never set, so such copies succeed at once.
        int& left = copy_failures[to.filename().string()];
        if (left > 0) {
            --left;
            return make_error("in use (os error " + std::to_string(32 + left) + ")");
        }
        return {};
    }
    Result<void> delete_file(const fs::path& file) override {
        calls.push_back("delete " + file.filename().string());
        return make_error("not found (os error 2)");  // failures change nothing
    }
    Result<void> remove_dir(const fs::path& dir) override {
        calls.push_back("remove_dir " + dir.string());
        // Also always fails; uninstall still reports success, so these errors do not become its
        // result.
        return make_error("not empty (os error 145)");
    }
};

class Installation : public ::testing::Test {
  protected:
    // Each call builds an Installer over this fixture's fakes and folder; log lines and pause
    // lengths are recorded, and nothing actually sleeps.
    Installer installer() {
        return {scm, files, dir, [this](const std::string& line) { log.push_back(line); },
                [this](std::chrono::milliseconds ms) { pauses.push_back(ms.count()); }};
    }
    // Runs after every test, so any path that leaves a handle open fails.
    void TearDown() override { EXPECT_TRUE(scm.open.empty()) << "a handle was left open"; }

    // Calls of one kind, in order.
    static std::vector<std::string> only(const std::vector<std::string>& calls,
                                         const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    FakeScm scm;
    FakeFiles files;
    // The space in "Program Files" is what the quoting check on the command line relies on.
    fs::path dir = fs::path("Program Files") / "Ombrel" / "Service";
    std::vector<std::string> log;
    std::vector<long long> pauses;
};

TEST_F(Installation, FirstInstallCreatesStartsAndLogs) {
    // A failing open_service is how the fake reports no service yet, so the create branch is
    // taken.
    scm.failing = {"open_service"};  // not installed yet
    ASSERT_TRUE(install_self(installer()));
    EXPECT_EQ(scm.calls,
              (std::vector<std::string>{"open_manager 0x3", "open_service OmbrelService 0x36",
                                        "create_service 0x16", "set_description",
                                        "set_failure_actions", "start", "close 2", "close 1"}));
    // files.self lies in Downloads, so both programs are copied from there into dir.
    const fs::path src = fs::path("Downloads");
    EXPECT_EQ(files.calls,
              (std::vector<std::string>{"create_dirs " + dir.string(),
                                        "copy " + (src / exe_name("ombrel-svc")).string() + " -> " +
                                            (dir / exe_name("ombrel-svc")).string(),
                                        "copy " + (src / exe_name("sing-box")).string() + " -> " +
                                            (dir / exe_name("sing-box")).string()}));
    ASSERT_TRUE(scm.config);
    EXPECT_EQ(scm.config->name, "OmbrelService");
    EXPECT_EQ(scm.config->display_name, "Ombrel VPN Service");
    EXPECT_EQ(scm.config->service_type, 0x10u);
    EXPECT_EQ(scm.config->start_type, 2u);
    EXPECT_EQ(scm.config->error_control, 1u);
    // The path holds a space, so it is quoted; the word is not.
    EXPECT_EQ(scm.config->command_line,
              "\"" + platform::path_to_utf8(dir / exe_name("ombrel-svc")) + "\" run");
    EXPECT_EQ(scm.description, "Runs the Ombrel VPN tunnel (TUN mode) and kill switch.");
    platform::FailureAction restart{1, 3000};
    EXPECT_EQ(scm.actions, (platform::FailureActions{86400, {restart, restart, restart}}));
    EXPECT_EQ(log, std::vector<std::string>{"installed 0.1.2"});
    // No stop wait and no copy retry happened, so nothing paused.
    EXPECT_TRUE(pauses.empty());
}

TEST_F(Installation, UpdateStopsTheRunningServiceAndRewritesItsRegistration) {
    scm.states = {4, 3, 3};  // running, stop pending twice, then stopped
    ASSERT_TRUE(install_self(installer()));
    EXPECT_EQ(scm.calls,
              (std::vector<std::string>{"open_manager 0x3", "open_service OmbrelService 0x36",
                                        "control_stop", "query_state", "query_state", "query_state",
                                        "query_state", "change_config", "set_description",
                                        "set_failure_actions", "start", "close 2", "close 1"}));
    // One 200 ms pause per answer that is not stopped: three, then the fourth query finds the list
    // empty and reads stopped.
    EXPECT_EQ(pauses, (std::vector<long long>{200, 200, 200}));
    EXPECT_EQ(log, std::vector<std::string>{"installed 0.1.2"});
}

TEST_F(Installation, StopWaitEndsAtFiftyQueriesOrAFailedOne) {
    scm.states.assign(100, 4);       // never stops
    scm.failing = {"control_stop"};  // a stop request that fails is no reason to give up
    ASSERT_TRUE(install_self(installer()));
    // The wait gives up after 50 queries, each followed by a 200 ms pause, and install still
    // succeeds.
    EXPECT_EQ(only(scm.calls, "query_state").size(), 50u);
    EXPECT_EQ(pauses, std::vector<long long>(50, 200));

    FakeScm failing_query;
    failing_query.states = {4, 4};
    failing_query.failing = {"query_state"};
    pauses.clear();
    Installer in = installer();
    // A second installer shares the fixture's files, folder, log and pause but uses a manager
    // whose queries fail.
    Installer with_failing{failing_query, in.files, in.install_dir, in.log, in.pause};
    ASSERT_TRUE(install_self(with_failing));
    // A failed query ends the wait at once: one query, no pause, and both queued states left
    // unread.
    EXPECT_EQ(only(failing_query.calls, "query_state").size(), 1u);
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(failing_query.open.empty());
}

TEST_F(Installation, RunFromTheInstallFolderSkipsBothCopies) {
    // Source and target are the same folder, so neither program is copied.
    files.self = dir / exe_name("ombrel-svc");
    ASSERT_TRUE(install_self(installer()));
    EXPECT_TRUE(only(files.calls, "copy").empty());
    EXPECT_EQ(only(scm.calls, "start").size(), 1u);
}

TEST_F(Installation, CopiesAreRetriedTwentyTimesWithTheLastErrorKept) {
    files.copy_failures[exe_name("sing-box")] = 3;
    ASSERT_TRUE(install_self(installer()));
    // One copy of ombrel-svc, then sing-box fails three times and succeeds on the fourth: five
    // copies and three 250 ms pauses.
    EXPECT_EQ(only(files.calls, "copy").size(), 1u + 4u);
    EXPECT_EQ(pauses, (std::vector<long long>{250, 250, 250}));

    FakeFiles busy;
    busy.copy_failures[exe_name("ombrel-svc")] = 100;
    pauses.clear();
    // A fresh manager, so this run's calls and handles are counted alone.
    scm = FakeScm{};
    Installer in = installer();
    auto r = install_self({scm, busy, dir, in.log, in.pause});
    ASSERT_FALSE(r);
    // The text of the 20th failure (the first read "os error 131"); the last attempt's
    // pause is still made.
    EXPECT_EQ(r.error(), "copy " + exe_name("ombrel-svc") + ": in use (os error 112)");
    // Twenty attempts, then the installer gives up: after the 20th, 80 failures are still left, so
    // its text reads 32 + 80 = 112.
    EXPECT_EQ(only(busy.calls, "copy").size(), 20u);
    EXPECT_EQ(pauses, std::vector<long long>(20, 250));
    // A copy that never succeeds stops the install before any service is created.
    EXPECT_TRUE(only(scm.calls, "create_service").empty());
}

TEST_F(Installation, FailuresGiveTheirTextsAndCloseEveryHandle) {
    struct Case {
        const char* name;
        std::set<std::string> scm_failing;
        bool existing;
        bool fail_create_dir;
        std::string error;  // empty: success despite the failure
    };
    // Error texts for the folder use the UTF-8 form of dir.
    const std::string folder = platform::path_to_utf8(dir);
    const Case cases[] = {
        {"no manager", {"open_manager"}, false, false, "service manager: " + kScmError},
        {"folder", {}, false, true, "create " + folder + ": Access is denied. (os error 5)"},
        {"update", {"change_config"}, true, false, "update service: " + kScmError},
        {"create", {"create_service"}, false, false, "create service: " + kScmError},
        {"start", {"start"}, false, false, "start service: " + kScmError},
        {"description and actions", {"set_description", "set_failure_actions"}, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scm = FakeScm{};
        files = FakeFiles{};
        log.clear();
        scm.failing = c.scm_failing;
        // Cases not marked existing make the service absent, so they take the create path.
        if (!c.existing) scm.failing.insert("open_service");
        files.fail_create = c.fail_create_dir;
        auto r = install_self(installer());
        if (c.error.empty()) {
            EXPECT_TRUE(r);
            // Failures of description and failure actions are tolerated: install succeeds and logs
            // its one line.
            EXPECT_EQ(log.size(), 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            // A failed install logs nothing.
            EXPECT_TRUE(log.empty());
        }
        EXPECT_TRUE(scm.open.empty()) << "a handle was left open";
        // A failed start leaves the new registration in place.
        EXPECT_TRUE(only(scm.calls, "remove").empty());
    }
}

TEST_F(Installation, TheProgramsPathDecidesTheSource) {
    // The program's path is read before the manager is opened: its error is returned as is and no
    // manager call is made.
    files.self = make_error("The specified module could not be found. (os error 126)");
    auto r = install_self(installer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The specified module could not be found. (os error 126)");
    EXPECT_TRUE(scm.calls.empty());

    // A bare file name has no parent folder to copy from.
    files.self = fs::path(exe_name("ombrel-svc"));
    r = install_self(installer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no source folder");
}

TEST_F(Installation, UninstallStopsDeletesAndRemovesTheFiles) {
    scm.states = {4};
    ASSERT_TRUE(uninstall_self(installer()));
    // Uninstall opens both handles with access masks different from install's, stops, waits for
    // stopped, and removes the registration before closing them.
    EXPECT_EQ(scm.calls,
              (std::vector<std::string>{"open_manager 0x1", "open_service OmbrelService 0x10024",
                                        "control_stop", "query_state", "query_state", "remove",
                                        "close 2", "close 1"}));
    // Every delete and remove_dir fails in this fake, yet uninstall succeeds. The folder is
    // removed before its parent.
    EXPECT_EQ(files.calls,
              (std::vector<std::string>{
                  "delete " + exe_name("sing-box"), "delete sing-box.json", "delete service.log",
                  "delete service.old.log", "delete " + exe_name("ombrel-svc"),
                  "remove_dir " + dir.string(), "remove_dir " + dir.parent_path().string()}));
    EXPECT_TRUE(log.empty());
}

TEST_F(Installation, UninstallCases) {
    struct Case {
        const char* name;
        std::set<std::string> scm_failing;
        Result<fs::path> self;
        std::string error;
        size_t deletions;
    };
    const Case cases[] = {
        // Not installed, or no right to it: the files go all the same.
        {"absent", {"open_service"}, fs::path("x") / exe_name("ombrel-svc"), "", 5},
        {"no manager", {"open_manager"}, fs::path("x"), kScmError, 0},
        {"delete refused", {"remove"}, fs::path("x"), "delete service: " + kScmError, 0},
        // Run from the installed program: that file stays.
        {"from install folder", {}, dir / exe_name("ombrel-svc"), "", 4},
        {"own path unknown", {}, make_error("unknown"), "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scm = FakeScm{};
        files = FakeFiles{};
        scm.failing = c.scm_failing;
        files.self = c.self;
        auto r = uninstall_self(installer());
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        // Five deletions normally, four when running from the install folder, and none once the
        // manager cannot be opened or the service cannot be deleted.
        EXPECT_EQ(only(files.calls, "delete").size(), c.deletions);
        EXPECT_TRUE(scm.open.empty()) << "a handle was left open";
    }
}

TEST(UsageText, NamesTheThreePublicWords) {
    EXPECT_EQ(usage_text(), "usage: ombrel-svc install | uninstall | run");
    // 43 is the length of the usage text above, counted character by character.
    EXPECT_EQ(usage_text().size(), 43u);
}

}  // namespace
}  // namespace ombrel::service
