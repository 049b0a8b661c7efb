// The main of every test program.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

// An exception that ends the program (from a thread, a destructor or a handler, where the
// framework cannot catch it) names the test it ended: the brief output of a whole run would
// otherwise say only what was thrown, not where.
[[noreturn]] void name_the_test_and_end() {
    const char* what = "an unknown exception";
    std::string text;
    if (auto failure = std::current_exception()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = e.what();
            what = text.c_str();
        } catch (...) {
        }
    } else {
        what = "no exception (std::terminate called)";
    }
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "terminate during %s.%s: %s\n", test ? test->test_suite_name() : "(no test)",
                 test ? test->name() : "", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    std::set_terminate(name_the_test_and_end);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
