#include "ombrel/platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ombrel/platform/paths.h"
#include "support/sandbox.h"

namespace ombrel::platform {
namespace {

std::filesystem::path fake_child() {
    return test::fakes_dir() / exe_name("fake_child");
}

ProcessOptions child(std::vector<std::string> args) {
    ProcessOptions o;
    o.program = fake_child();
    o.args = std::move(args);
    return o;
}

std::string read_all(ProcessPipe& p) {
    std::string all;
    char buf[512];
    for (;;) {
        auto n = p.read_some(buf);
        if (!n || *n == 0) return all;
        all.append(buf, *n);
    }
}

// Runs the child with its standard output on a pipe; gives its output and exit code.
std::pair<std::string, std::uint32_t> run_capture(ProcessOptions o) {
    o.stdout_mode = StdioMode::pipe;
    auto p = Process::spawn(o);
    if (!p) throw std::runtime_error(p.error());
    auto out = p->take_stdout();
    std::string text = read_all(*out);
    auto code = p->wait();
    if (!code) throw std::runtime_error(code.error());
    return {text, *code};
}

TEST(QuoteCommandLineArg, FollowsTheWindowsRules) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"run", "run"},
        {"", "\"\""},
        {"C:\\Program Files\\x.json", "\"C:\\Program Files\\x.json\""},
        {"C:\\dir\\", "C:\\dir\\"},            // no space: unchanged, backslash and all
        {"a b\\", "\"a b\\\\\""},              // backslash before the closing quote doubles
        {"say \"hi\"", "\"say \\\"hi\\\"\""},  // quotes get a backslash
        {"a\\\"b", "\"a\\\\\\\"b\""},          // backslash before a quote: 2n+1
        {"tab\there", "\"tab\there\""},
        {"a\\\\b c", "\"a\\\\b c\""},  // backslashes not before a quote stay as they are
    };
    for (const auto& c : cases) EXPECT_EQ(quote_command_line_arg(c.in), c.out) << c.in;
}

TEST(Process, ArgumentsArriveExactly) {
    std::vector<std::string> args = {"plain",           "with space", "quote\"inside", "trail\\",
                                     "both \\\" mixed", "",           "ünïcode"};
    std::vector<std::string> all = {"args"};
    all.insert(all.end(), args.begin(), args.end());
    auto [out, code] = run_capture(child(all));
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(code, 0u);
}

TEST(Process, ExitCodesAreReported) {
    for (std::uint32_t want : {0u, 1u, 3u, 200u}) {
        auto p = Process::spawn(child({"exit", std::to_string(want)}));
        ASSERT_TRUE(p) << p.error();
        auto code = p->wait();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, want);
        // Once known, the exit stays readable.
        auto again = p->try_wait();
        ASSERT_TRUE(again && *again);
        EXPECT_EQ(**again, want);
    }
}

TEST(Process, StandardInputAndOutputPipes) {
    auto o = child({"echo"});
    o.stdin_mode = StdioMode::pipe;
    o.stdout_mode = StdioMode::pipe;
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error();
    auto in = p->take_stdin();
    auto out = p->take_stdout();
    ASSERT_TRUE(in && out);
    EXPECT_FALSE(p->take_stdin());  // each end is handed over once
    std::string data(200000, 'q');  // more than a pipe holds: both sides must move
    std::thread writer([&] {
        EXPECT_TRUE(in->write_all(data));
        in->close();
    });
    EXPECT_EQ(read_all(*out), data);
    writer.join();
    EXPECT_EQ(p->wait().value_or(99), 0u);
}

TEST(Process, WritingToAChildThatClosedItsInputFails) {
    auto o = child({"exit", "0"});
    o.stdin_mode = StdioMode::pipe;
    auto p = Process::spawn(o);
    ASSERT_TRUE(p);
    auto in = p->take_stdin();
    ASSERT_TRUE(p->wait());
    // The reader is gone: an error, not the end of this process.
    EXPECT_FALSE(in->write_all(std::string(100000, 'x')));
}

TEST(Process, EnvironmentAdditionsAndWorkingFolder) {
    test::Sandbox sandbox;
    test::ScopedEnv inherited("OMBREL_TEST_INHERITED", "from parent");
    auto o = child({"env", "OMBREL_TEST_ADDED"});
    o.env = {{"OMBREL_TEST_ADDED", "yes"}};
    EXPECT_EQ(run_capture(o).first, "yes");
    o = child({"env", "OMBREL_TEST_INHERITED"});
    EXPECT_EQ(run_capture(o).first, "from parent");
    o.env = {{"OMBREL_TEST_INHERITED", "replaced"}};
    EXPECT_EQ(run_capture(o).first, "replaced");

    o = child({"cwd"});
    o.working_dir = sandbox.path();
    EXPECT_EQ(std::filesystem::path(path_from_utf8(run_capture(o).first)),
              std::filesystem::canonical(sandbox.path()));
}

TEST(Process, OutputAppendsToASharedFile) {
    test::Sandbox sandbox;
    auto log = sandbox.write("out.log", "before\n");
    {
        auto file = AppendFile::open(log);
        ASSERT_TRUE(file) << file.error();
        for (auto [mode, text] :
             {std::pair{"out", "to stdout\n"}, std::pair{"err", "to stderr\n"}}) {
            auto o = child({mode, text});
            o.stdout_mode = StdioMode::file;
            o.stderr_mode = StdioMode::file;
            o.stdout_file = &*file;
            o.stderr_file = &*file;
            auto p = Process::spawn(o);
            ASSERT_TRUE(p) << p.error();
            ASSERT_TRUE(p->wait());
        }
        // The open file does not stop a rename of the log (a rotation).
        std::error_code ec;
        std::filesystem::rename(log, sandbox / "old.log", ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    EXPECT_EQ(sandbox.read("old.log").value_or(""), "before\nto stdout\nto stderr\n");
}

TEST(Process, MissingProgramIsAnError) {
    ProcessOptions o;
    o.program = test::fakes_dir() / exe_name("no_such_program");
    auto p = Process::spawn(o);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find("(os error "), std::string::npos) << p.error();
}

TEST(Process, KillEndsARunningChild) {
    auto p = Process::spawn(child({"sleep"}));
    ASSERT_TRUE(p) << p.error();
    auto running = p->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    auto still = p->wait_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
    EXPECT_TRUE(test::process_alive(p->pid()));
    ASSERT_TRUE(p->kill());
    auto code = p->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(code && *code);
#ifdef _WIN32
    EXPECT_EQ(**code, 1u);
#else
    EXPECT_EQ(**code, 128u + 9u);
#endif
    EXPECT_TRUE(p->kill());  // an ended child: nothing to do, no error
}

TEST(Process, ChildDoesNotOutliveItsParent) {
    test::Sandbox sandbox;
    auto pid_file = sandbox / "sleeper.pid";
    auto middle = Process::spawn(child({"spawn-sleeper", path_to_utf8(pid_file)}));
    ASSERT_TRUE(middle) << middle.error();
    ASSERT_EQ(middle->wait().value_or(99), 0u);
    unsigned sleeper = std::stoul(sandbox.read("sleeper.pid").value_or("0"));
    ASSERT_NE(sleeper, 0u);
    EXPECT_TRUE(
        test::wait_for([&] { return !test::process_alive(sleeper); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ombrel::platform
