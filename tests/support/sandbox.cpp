/*
 * Implements the shared test helpers: a uniquely named temporary folder that removes itself, a
 * retrying tree removal, file and line helpers, a polling wait, scoped environment variables, a
 * process liveness check and the build's folder paths.
 */
#include "support/sandbox.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ombrel::test {

Sandbox::Sandbox() {
    // Shared by every Sandbox in the process, so two names differ even if the random device
    // repeats a number.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto name = "ombrel-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
        path_ = base / name;
        // create_directory returns false when the name is taken, and the loop then tries a new
        // name; other failures throw.
        if (std::filesystem::create_directory(path_)) break;
    }
}

Sandbox::~Sandbox() { remove_tree(path_); }

namespace {

// One pass over the tree, children first; true when nothing of it is left.
bool remove_tree_once(const std::filesystem::path& p) {
    std::error_code ec;
    // symlink_status, so a link is removed itself rather than followed into its target.
    auto st = std::filesystem::symlink_status(p, ec);
    // Checked before ec, since a missing path also sets ec; a path that is already gone counts as
    // removed.
    if (st.type() == std::filesystem::file_type::not_found) return true;
    if (ec) return false;
    bool emptied = true;
    if (st.type() == std::filesystem::file_type::directory) {
        std::vector<std::filesystem::path> children;
        // Children are listed first and removed afterwards, so the folder does not change while it
        // is being iterated.
        for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec) return false;
        // The recursive call comes first, so every child is tried even after one fails.
        for (const auto& child : children) emptied = remove_tree_once(child) && emptied;
    }
    if (!emptied) return false;
    std::filesystem::remove(p, ec);
    return !ec;
}

}  // namespace

void remove_tree(const std::filesystem::path& root) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (remove_tree_once(root)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::filesystem::path Sandbox::write(const std::string& name, const std::string& bytes) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

std::optional<std::string> Sandbox::read(const std::string& name) const {
    std::ifstream f(path_ / name, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops each line feed. An empty text gives no lines, and "a\n\nb" gives a, an empty
    // line and b.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The predicate runs at least once, even with a zero limit, and is checked before the
        // deadline in each round.
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable under the Windows C runtime.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // old_ stays none when the variable was unset, so the destructor unsets it again.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_env(name_, old_);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string text;
        char buffer[4096];
        // The last read stops short and fails, but gcount still holds its bytes, so the tail is
        // kept.
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
            text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (in.bad()) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool process_alive(unsigned pid) {
#ifdef _WIN32
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    // A zero wait times out only while the process has not ended.
    bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
#else
    const auto line = read_whole_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    auto close = line.rfind(')');
    // The state letter follows ") " after the command name, which may itself hold ')', hence the
    // last one. An unreadable entry gives an empty line and false.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
#endif
}

bool under_wine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

std::filesystem::path fixtures_dir() {
    return OMBREL_FIXTURES_DIR;
}
std::filesystem::path fakes_dir() {
    return OMBREL_FAKES_DIR;
}
std::filesystem::path generated_dir() {
    return OMBREL_GENERATED_DIR;
}
std::filesystem::path service_exe() {
    return OMBREL_SERVICE_EXE;
}
std::filesystem::path client_exe() {
    return OMBREL_CLIENT_EXE;
}
std::filesystem::path page_dir() {
    return OMBREL_PAGE_DIR;
}
std::filesystem::path package_dir() {
    return OMBREL_PACKAGE_DIR;
}

}  // namespace ombrel::test
