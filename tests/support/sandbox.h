#pragma once
// Shared test fixtures: a temporary folder removed at the end, bounded waits, environment
// overrides that are undone.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes a file (creating parents) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;
    // The whole file, or nullopt when it cannot be read.
    std::optional<std::string> read(const std::string& name) const;

  private:
    std::filesystem::path path_;
};

// Removes a folder and everything in it, best effort: a file that will not go within about
// a second is left behind. Use this rather than std::filesystem::remove_all, whose loop in
// mingw's libstdc++ can spin for ever under Wine on a file a just-ended child still held.
void remove_tree(const std::filesystem::path& root);

// The lines of a text split at line feeds, without them; a final line feed ends the last
// line rather than starting an empty one.
std::vector<std::string> split_lines(const std::string& text);

// Polls the predicate every 5 ms until it holds or the time limit passes.
bool wait_for(const std::function<bool()>& predicate,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sets (or, with nullopt, unsets) an environment variable for the fixture's life.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A file's whole text, or none when it cannot be read to its end: a /proc entry of a process
// that ends while it is read fails with "No such process", which the stream would throw.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Whether a process of this id exists and has not ended (a zombie counts as ended). Only
// for checking that a child is gone; never for acting on a process.
bool process_alive(unsigned pid);

// Whether this Windows test program runs under Wine (always false on Linux).
bool under_wine();

// The folder of the fixture files (tests/fixtures), of the fake programs, and of the files
// the build generates (build/<preset>/generated).
std::filesystem::path fixtures_dir();
std::filesystem::path fakes_dir();
std::filesystem::path generated_dir();
// The built service program and client, and the client's staged page (build/<preset>/page).
std::filesystem::path service_exe();
std::filesystem::path client_exe();
std::filesystem::path page_dir();
// The program folder scripts/package lays out from the Windows build (build/windows/dist/Ombrel).
std::filesystem::path package_dir();

}  // namespace ombrel::test
