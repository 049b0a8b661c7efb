/*
 * Assembles the support diagnostics as a list of text lines from three sources: the application
 * log file (or the in-memory log ring when the file is unusable), the shared state, and the system
 * proxy platform. `get_logs` reads the log tail first, then copies the settings, connection and
 * service under one state lock, and formats them outside it. It then asks the proxy platform for
 * the system proxy and each dial-up connection's proxy. Finally it appends the service log's tail,
 * with terminal escapes stripped by `strip_terminal_escapes`.
 */
#include "app/diagnostics.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "net/system_proxy.h"
#include "ombrel/common/json.h"
#include "ombrel/common/json_stream.h"
#include "ombrel/common/text.h"
#include "ombrel/platform/paths.h"
#include "ombrel/shared/service_files.h"
#include "state/state.h"
#include "store/log.h"

namespace ombrel::app {
namespace {

std::vector<std::string> last(std::vector<std::string> lines, std::size_t count) {
    // Keeps the newest `count` lines by erasing from the front. For example, 5 lines with a count
    // of 3 erase the first 2; with `count` or fewer lines, nothing changes.
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

// The connection record as one compact JSON object in the record's own order.
std::string connection_text(const state::StateInner& s) {
    std::string out;
    // Each optional field is written as its text or as JSON null, so every key is always present.
    json::Writer w(out, json::Writer::Style::compact);
    auto text = [&](const std::optional<std::string>& value) {
        if (value) w.string(*value);
        else w.null();
    };
    w.begin_object();
    w.key("status");
    w.string(state::status_text(s.status));
    w.key("server_id");
    text(s.server_id);
    w.key("since");
    if (s.since) w.integer(*s.since);
    else w.null();
    w.key("exit");
    if (s.exit) {
        w.begin_object();
        w.key("ip");
        w.string(s.exit->ip);
        w.key("country_code");
        w.string(s.exit->country_code);
        w.key("city");
        w.string(s.exit->city);
        w.key("lat");
        w.real(s.exit->lat);
        w.key("lon");
        w.real(s.exit->lon);
        w.end_object();
    } else {
        w.null();
    }
    w.key("error");
    text(s.error);
    w.key("proxy_taken");
    text(s.proxy_taken);
    w.key("blocked");
    w.boolean(state::shows_block(s));
    w.end_object();
    return out;
}

// One line per name the platform lists. A connection whose options cannot be queried reads
// "unreadable" instead of being skipped.
std::vector<std::string> connection_proxy_lines(net::ProxyPlatform& proxy) {
    std::vector<std::string> lines;
    for (const auto& name : proxy.ras_connection_names()) {
        std::string head = "connection \"" + name + "\": ";
        auto options = proxy.query_connection_proxy(name);
        if (!options) lines.push_back(head + "unreadable");
        else if (options->flags & 2) lines.push_back(head + "proxy " + options->server.value_or(""));
        else lines.push_back(head + "no proxy");
    }
    return lines;
}

}  // namespace

LogSources log_sources(net::ProxyPlatform& proxy) {
    // The service log path is built from the service's install folder and is read afresh on each
    // call.
    return {&store::LOG_PATH, service_install_dir() / kServiceLogName, &proxy};
}

std::optional<std::vector<std::string>> read_text_lines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splitting stops once `start` reaches the end. So "a\nb\n" gives ["a","b"] with no empty last
    // line, "a\nb" gives the same, and an empty file gives an empty list.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t stop = end == std::string::npos ? text.size() : end;
        std::string_view line(text.data() + start, stop - start);
        // Only a carriage return directly before a line feed is dropped; one on an unterminated
        // last line stays.
        if (end != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string strip_terminal_escapes(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\x1b') {
            out += line[i];
            continue;
        }
        std::size_t j = i + 1;
        while (j < line.size() && !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) ++j;
        // An unterminated escape drops everything after it on the line.
        if (j == line.size()) break;
        i = j;
    }
    return out;
}

std::vector<std::string> get_logs(state::AppState& app, const LogSources& sources) {
    std::vector<std::string> lines;
    std::optional<std::vector<std::string>> from_file;
    // With no log file set, or one that fails to read or is not UTF-8, the ring supplies the lines
    // instead. These ring lines are not cut to `kLogTailLines` here.
    if (sources.log_file && sources.log_file->is_set()) from_file = read_text_lines(sources.log_file->path());
    if (from_file) lines = last(std::move(*from_file), kLogTailLines);
    else if (app.log_ring) lines = app.log_ring->lines();

    struct Copy {
        store::Settings settings;
        std::string connection;
        std::string service;
    };
    // Copying under the state lock and formatting afterwards keeps the lock out of the proxy
    // queries and file reads that follow.
    Copy copy = app.with_lock([](state::StateInner& s) {
        return Copy{s.settings, connection_text(s), json::to_compact(s.service)};
    });

    auto flag = [](bool b) { return b ? "true" : "false"; };
    lines.emplace_back();
    lines.emplace_back("--- diagnostics ---");
    lines.push_back("Ombrel " + app.version + " | mode " + copy.settings.mode + " | kill switch " +
                    flag(copy.settings.kill_switch) + " | auto failover " +
                    flag(copy.settings.auto_failover));
    lines.push_back("connection: " + copy.connection);
    lines.push_back("service: " + copy.service);
    lines.push_back("system proxy: " + net::system_proxy_text(*sources.proxy));
    for (auto& line : connection_proxy_lines(*sources.proxy)) lines.push_back(std::move(line));

    if (auto service_log = read_text_lines(sources.service_log)) {
        lines.emplace_back("--- service log ---");
        for (const auto& line : last(std::move(*service_log), kServiceLogTailLines))
            lines.push_back(strip_terminal_escapes(line));
    } else {
        lines.emplace_back("service log: none");
    }
    return lines;
}

}  // namespace ombrel::app
