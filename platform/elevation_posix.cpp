// Linux has no elevation prompt: this stand-in runs the program directly, as the same
// user, and waits for it; a program ended by a signal has no exit code and counts as 1.

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/platform/elevation.h"
#include "ombrel/platform/os_error.h"

extern char** environ;

namespace ombrel::platform {

ElevatedRun run_elevated_and_wait(const std::filesystem::path& program,
                                  std::string_view parameters) {
    std::string file = program.string();
    std::string param(parameters);
    std::vector<char*> argv = {file.data(), param.data(), nullptr};
    ElevatedRun run;
    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
        run.error = os_error_text(rc);
        return run;
    }
    run.started = true;
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    run.exit_code = done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return run;
}

Result<void> start_program_detached(const std::filesystem::path& program,
                                    std::string_view parameters) {
    std::string file = program.string();
    std::string param(parameters);
    std::vector<char*> argv = {file.data(), param.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return make_error(os_error_text(rc));
    // Nobody waits for it here: a thread of its own reaps it, so no zombie stays behind
    // while this process runs on.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace ombrel::platform
