// Linux stand-in for the job-object child: fork and exec from one thread that lives as long
// as the process, with SIGKILL as the parent-death signal. posix_spawn cannot set that
// signal, and the kernel sends it when the forking thread ends, not the process; hence the
// thread. The child closes every inherited descriptor but its standard streams on exec.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ombrel/platform/os_error.h"
#include "ombrel/platform/process.h"

#ifndef CLOSE_RANGE_CLOEXEC
// Defined only when the headers lack it: the close_range flag that marks descriptors close-on-exec
// instead of closing them.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The parent's own environment, which child_environment copies for the child.
extern char** environ;

namespace ombrel::platform {
namespace {

// Sets fd to -1 even when it was already closed, so calling it twice is harmless; every cleanup
// lambda in spawn relies on that.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Runs jobs on one thread that is never ended (and whose state is never destroyed, so that
// process exit does not tear it down under a running fork).
class ForkThread {
  public:
    // Allocated once and never deleted, so neither the object nor its thread is torn down at exit.
    static ForkThread& get() {
        static ForkThread* instance = new ForkThread();
        return *instance;
    }

    // Queues the job, then blocks until the fork thread has run it; an exception from the job is
    // stored in the future and rethrown by done.get(). Jobs run one at a time, in arrival order.
    void run(const std::function<void()>& job) {
        std::packaged_task<void()> task(job);
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        cv_.notify_one();
        done.get();
    }

  private:
    ForkThread() {
        // The detached thread keeps using this, which stays valid only because the object is never
        // destroyed.
        std::thread([this] { loop(); }).detach();
    }

    [[noreturn]] void loop() {
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock lock(mutex_);
                // The predicate guards against spurious wakeups; the task runs after the lock is
                // released, so other callers can queue while a fork is underway.
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                task = std::move(jobs_.front());
                jobs_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> jobs_;
};

// Everything the child needs, prepared before the fork: after it, only async-signal-safe
// calls are made.
struct ChildPlan {
    // argv and envp point into these strings, so neither vector may change once the pointers have
    // been taken.
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string program;
    std::string cwd;
    bool has_cwd = false;
    int stdio[3] = {-1, -1, -1};
    int control[2] = {-1, -1};  // become the child's 3 and 4 (above 4 until then)
    int report_fd = -1;  // write end of the exec report pipe (close-on-exec)
    // Compared with getppid in the child to catch a parent that died before the death signal was
    // set.
    pid_t parent = 0;
    // Upper bound for the per-descriptor fallback when close_range fails.
    int max_fd = 1024;
};

// Runs in the forked child. Each failure writes errno to the report pipe and exits with 127, so
// the parent learns why exec did not happen.
[[noreturn]] void child_main(const ChildPlan& plan) {
    auto fail = [&](int err) {
        // Retried on EINTR so the parent reads a whole int rather than a plain EOF.
        while (::write(plan.report_fd, &err, sizeof err) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    };
    // The child inherits the forking thread's signal mask; clearing it and restoring SIGPIPE's
    // default gives the program ordinary signal handling.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // The signal follows the death of the forking thread, which is the ForkThread and never ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != plan.parent) ::_exit(127);  // the parent died before the line above
    for (int target = 0; target < 3; ++target) {
        // Every source is above 2 (see above_stdio), and dup2 clears close-on-exec on the target,
        // so 0, 1 and 2 survive the exec.
        if (::dup2(plan.stdio[target], target) < 0) fail(errno);
    }
    // First descriptor to be marked close-on-exec: 3 without control pipes, 5 with them.
    int keep = 3;
    if (plan.control[0] >= 0) {
        if (::dup2(plan.control[0], 3) < 0 || ::dup2(plan.control[1], 4) < 0) fail(errno);
        keep = 5;
    }
    if (plan.has_cwd && ::chdir(plan.cwd.c_str()) != 0) fail(errno);
    // When close_range fails, each descriptor is marked one by one; with keep 5 and max_fd 1024
    // that covers 5 through 1023.
    if (::syscall(SYS_close_range, static_cast<unsigned>(keep), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = keep; fd < plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    // Reached only when execve returned, which means it failed.
    fail(errno);
    ::_exit(127);
}

// Drops every inherited entry whose name matches an added one, then appends the added pairs;
// PATH=/bin with an added PATH of /x leaves one PATH=/x at the end. An entry without '=' uses its
// whole text as the name.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : added) replaced = replaced || n == name;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [n, v] : added) out.push_back(n + "=" + v);
    return out;
}

// A descriptor that is not one of 0, 1 and 2, so that the child's dup2 calls never
// overwrite a source they still need.
int above_stdio(int fd) {
    // Descriptors 0 to 2, which /dev/null or a pipe can receive when the parent's own are closed,
    // are moved to the lowest free one from 3 up; on failure -1 is returned.
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

}  // namespace

// Owns one descriptor and closes it on destruction.
struct AppendFile::Impl {
    int fd = -1;
    ~Impl() { close_fd(fd); }
};

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    // O_APPEND puts each write at the end; O_CLOEXEC keeps the descriptor out of children unless
    // spawn duplicates it for them.
    impl->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (impl->fd < 0) return error_from_os(errno);
    return AppendFile(std::move(impl));
}

Result<AppendFile> AppendFile::duplicate() const {
    auto impl = std::make_unique<Impl>();
    // A second descriptor for the same open file, sharing its offset and append mode, owned
    // separately.
    impl->fd = ::fcntl(impl_->fd, F_DUPFD_CLOEXEC, 0);
    if (impl->fd < 0) return error_from_os(errno);
    return AppendFile(std::move(impl));
}

AppendFile::AppendFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

struct ProcessPipe::Impl {
    int fd = -1;
    ~Impl() { close_fd(fd); }
};

ProcessPipe::ProcessPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcessPipe::ProcessPipe(ProcessPipe&&) noexcept = default;
ProcessPipe& ProcessPipe::operator=(ProcessPipe&&) noexcept = default;
ProcessPipe::~ProcessPipe() = default;

// Retries EINTR; 0 means every writer has closed the pipe.
Result<std::size_t> ProcessPipe::read_some(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(impl_->fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return error_from_os(errno);
    }
}

Result<void> ProcessPipe::write_all(std::string_view bytes) {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which would end this process.
    // The signal is blocked on this thread for the write and a pending one is consumed, so
    // the write just fails with EPIPE.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    int err = 0;
    while (!bytes.empty()) {
        ssize_t n = ::write(impl_->fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that reports zero bytes becomes EIO so the loop cannot spin.
            err = n == 0 ? EIO : errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (err == EPIPE) {
        timespec zero{0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (err != 0) return error_from_os(err);
    return {};
}

void ProcessPipe::close() {
    close_fd(impl_->fd);
}

// reaped and code are read and written under the mutex; once reaped the pid may belong to another
// process.
struct Process::Impl {
    pid_t pid = 0;
    int pidfd = -1;  // lets waits sleep in poll; -1 on kernels without it
    std::mutex mutex;
    bool reaped = false;
    std::uint32_t code = 0;

    // A child still running here is not waited for; a child that has already exited is reaped so
    // no zombie remains.
    ~Impl() {
        close_fd(pidfd);
        std::lock_guard lock(mutex);
        int status;
        if (!reaped) ::waitpid(pid, &status, WNOHANG);  // no zombie when it has already exited
    }

    // With the mutex held.
    Result<std::optional<std::uint32_t>> poll_exit() {
        // The cached code is returned because a reaped pid cannot be waited on again.
        if (reaped) return std::optional<std::uint32_t>(code);
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r < 0) return error_from_os(errno);
        if (r == 0) return std::optional<std::uint32_t>();
        reaped = true;
        // A normal exit gives its status; death by signal gives 128 plus the signal, so SIGKILL
        // (9) gives 137.
        code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                 : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
        return std::optional<std::uint32_t>(code);
    }
};

// Builds the plan, opens the child's stdio, the control pipes and the report pipe, forks on the
// ForkThread, closes the child's ends, then reads the report pipe. Each error path closes
// everything opened so far.
Result<Process> Process::spawn(const ProcessOptions& options) {
    ChildPlan plan;
    plan.program = options.program.string();
    plan.argv_text.push_back(plan.program);
    for (const auto& a : options.args) plan.argv_text.push_back(a);
    plan.env_text = child_environment(options.env);
    // Pointers are taken only after argv_text is complete, since growing it later would move the
    // strings.
    for (auto& s : plan.argv_text) plan.argv.push_back(s.data());
    plan.argv.push_back(nullptr);
    for (auto& s : plan.env_text) plan.envp.push_back(s.data());
    plan.envp.push_back(nullptr);
    if (options.working_dir) {
        plan.has_cwd = true;
        plan.cwd = options.working_dir->string();
    }
    long open_max = ::sysconf(_SC_OPEN_MAX);
    // sysconf may return -1 or a value beyond int, in which case 1024 is used.
    plan.max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 1024;
    plan.parent = ::getpid();

    auto impl = std::make_unique<Process::Impl>();
    int child_ends[3] = {-1, -1, -1};
    int parent_ends[3] = {-1, -1, -1};
    auto cleanup = [&] {
        for (int i = 0; i < 3; ++i) {
            close_fd(child_ends[i]);
            close_fd(parent_ends[i]);
        }
    };
    const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int i = 0; i < 3; ++i) {
        int fd = -1;
        if (modes[i] == StdioMode::null) {
            // Read-only for stdin, write-only for the output streams.
            fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        } else if (modes[i] == StdioMode::file) {
            const AppendFile* file = i == 1 ? options.stdout_file : options.stderr_file;
            // File mode is accepted only for stdout and stderr; stdin in file mode, or a missing
            // file, fails with EINVAL.
            if (!file || i == 0) {
                cleanup();
                return error_from_os(EINVAL);
            }
            // Duplicated to at least 3, so it is already above stdio.
            fd = ::fcntl(file->impl().fd, F_DUPFD_CLOEXEC, 3);
        } else {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) == 0) {
                // The child gets the read end for stdin and the write end for outputs; the parent
                // keeps the other end.
                fd = i == 0 ? p[0] : p[1];
                parent_ends[i] = i == 0 ? p[1] : p[0];
            }
        }
        // Any branch can leave fd at -1, with errno set by the call that failed.
        if (fd < 0) {
            int e = errno;
            cleanup();
            return error_from_os(e);
        }
        child_ends[i] = above_stdio(fd);
        plan.stdio[i] = child_ends[i];
    }

    // The control pipes: the child reads [0] of the first and writes [1] of the second. Their
    // child ends sit above 4 so that the child's dup2 calls never overwrite a source.
    int control_child[2] = {-1, -1};
    int control_parent[2] = {-1, -1};
    auto close_control = [&] {
        for (int i = 0; i < 2; ++i) {
            close_fd(control_child[i]);
            close_fd(control_parent[i]);
        }
    };
    if (options.control_pipes) {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) {
            int e = errno;
            cleanup();
            return error_from_os(e);
        }
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            int e = errno;
            ::close(to_child[0]);
            ::close(to_child[1]);
            cleanup();
            return error_from_os(e);
        }
        // control_in becomes the end the parent writes to reach the child's 3, control_out the end
        // it reads from the child's 4.
        control_parent[0] = to_child[1];
        control_parent[1] = from_child[0];
        for (int i = 0; i < 2; ++i) {
            int fd = i == 0 ? to_child[0] : from_child[1];
            // Moved to 5 or above and the original closed; a failed move leaves -1, checked below.
            control_child[i] = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
            ::close(fd);
        }
        if (control_child[0] < 0 || control_child[1] < 0) {
            int e = errno;
            close_control();
            cleanup();
            return error_from_os(e);
        }
        plan.control[0] = control_child[0];
        plan.control[1] = control_child[1];
    }

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        cleanup();
        return error_from_os(e);
    }
    // Above 4 as well: the control pipes take the child's 3 and 4 before the exec.
    if (report[1] < 5) {
        int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 5);
        ::close(report[1]);
        report[1] = moved;
    }
    // Also -1 when the move above failed.
    if (report[1] < 0) {
        int e = errno;
        ::close(report[0]);
        close_control();
        cleanup();
        return error_from_os(e);
    }
    plan.report_fd = report[1];

    pid_t pid = -1;
    int fork_errno = 0;
    // The lambda captures by reference, and run keeps those locals alive by blocking until the
    // fork has returned.
    ForkThread::get().run([&] {
        pid = ::fork();
        if (pid == 0) child_main(plan);
        if (pid < 0) fork_errno = errno;
    });
    ::close(report[1]);
    // The child holds its own copies; the parent keeps only its ends.
    for (int i = 0; i < 3; ++i) close_fd(child_ends[i]);
    for (int i = 0; i < 2; ++i) close_fd(control_child[i]);
    if (pid < 0) {
        ::close(report[0]);
        close_control();
        cleanup();
        return error_from_os(fork_errno);
    }

    // The report pipe closes on a successful exec; a failed one sends its errno first.
    int child_errno = 0;
    ssize_t n;
    // Reads sizeof(int) bytes when exec failed, and 0 (EOF) when it succeeded.
    do n = ::read(report[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // The failed child has exited with 127, so it is reaped here to leave no zombie.
    if (n == sizeof child_errno) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_control();
        cleanup();
        return error_from_os(child_errno);
    }

    impl->pid = pid;
    // -1 on kernels without pidfd_open, and then wait_for falls back to sleeping.
    impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (impl->pidfd >= 0) ::fcntl(impl->pidfd, F_SETFD, FD_CLOEXEC);
    Pipes pipes;
    // Index i matches the stdio loop: 0 is stdin, 1 stdout, 2 stderr.
    std::optional<ProcessPipe>* slots[3] = {&pipes.in, &pipes.out, &pipes.err};
    for (int i = 0; i < 3; ++i) {
        if (parent_ends[i] < 0) continue;
        auto p = std::make_unique<ProcessPipe::Impl>();
        p->fd = parent_ends[i];
        // The descriptor now belongs to the ProcessPipe.
        parent_ends[i] = -1;
        slots[i]->emplace(std::move(p));
    }
    std::optional<ProcessPipe>* control_slots[2] = {&pipes.control_in, &pipes.control_out};
    for (int i = 0; i < 2; ++i) {
        if (control_parent[i] < 0) continue;
        auto p = std::make_unique<ProcessPipe::Impl>();
        p->fd = std::exchange(control_parent[i], -1);
        control_slots[i]->emplace(std::move(p));
    }
    return Process(std::move(impl), std::move(pipes));
}

Process::Process(std::unique_ptr<Impl> impl, Pipes pipes)
    : impl_(std::move(impl)), pipes_(std::move(pipes)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

std::uint32_t Process::pid() const {
    return static_cast<std::uint32_t>(impl_->pid);
}

// A zero limit makes a single check. Otherwise the wait sleeps in poll on the pidfd, which becomes
// readable when the child exits, or in 5 ms slices, and checks again after each wake whatever poll
// returned.
Result<std::optional<std::uint32_t>> Process::wait_for(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto exited = [&] {
            std::lock_guard lock(impl_->mutex);
            return impl_->poll_exit();
        }();
        if (!exited || *exited) return exited;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<std::uint32_t>();
        if (impl_->pidfd >= 0) {
            pollfd p{impl_->pidfd, POLLIN, 0};
            // poll takes an int timeout, so longer waits are capped at INT_MAX milliseconds.
            int ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
            ::poll(&p, 1, ms);
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

Result<void> Process::kill() {
    std::lock_guard lock(impl_->mutex);
    // Never signal a reaped child: its process id may belong to someone else by now.
    if (impl_->reaped) return {};
    // ESRCH, no such process, counts as success.
    if (::kill(impl_->pid, SIGKILL) != 0 && errno != ESRCH) return error_from_os(errno);
    return {};
}

// Tries each PATH entry in order and returns the first candidate that is executable, or an empty
// path; an unset PATH uses a built-in list. An empty entry, as in "/a::/b", tests the bare name
// relative to the current directory.
std::filesystem::path find_program_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        std::size_t end = dirs.find(':');
        auto candidate = std::filesystem::path(std::string(dirs.substr(0, end))) / std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string_view::npos) break;
        dirs.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace ombrel::platform
