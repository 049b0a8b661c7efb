#pragma once
// The diagnostics that the page copies for support ("get_logs"): the newest lines of the
// application log, a summary of the settings, the connection, the service and the system
// proxy, and the newest lines of the service's log.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::net {
class ProxyPlatform;
}
namespace ombrel::store {
class LogFile;
}
namespace ombrel::state {
class AppState;
}

namespace ombrel::app {

inline constexpr std::size_t kLogTailLines = 400;
inline constexpr std::size_t kServiceLogTailLines = 80;

struct LogSources {
    const store::LogFile* log_file;           // the application log (LOG_PATH)
    std::filesystem::path service_log;        // the service's log in its install folder
    net::ProxyPlatform* proxy;                // the system proxy and the phone book
};

// The product's sources.
LogSources log_sources(net::ProxyPlatform& proxy);

// The lines, in order: the application log's last 400 (the file when it is set and readable
// as UTF-8, else the log ring), then "", "--- diagnostics ---", the settings line, the
// connection, the service, the system proxy and a line per dial-up or VPN connection, then
// "--- service log ---" and the service log's last 80 lines without terminal escapes, or
// "service log: none". Logs nothing, changes nothing; takes the state lock and the ring's
// lock one after the other.
std::vector<std::string> get_logs(state::AppState& app, const LogSources& sources);

// The whole file split into lines, when it can be read and is UTF-8; a line feed ends a
// line (a carriage return before it is dropped), a last line without one still counts.
std::optional<std::vector<std::string>> read_text_lines(const std::filesystem::path& path);

// The line with every terminal escape sequence removed: an escape character and everything
// after it up to and including the next ASCII letter; with no letter after it, the rest.
std::string strip_terminal_escapes(std::string_view line);

}  // namespace ombrel::app
