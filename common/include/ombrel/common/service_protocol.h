#pragma once
// The messages of the service pipe, shared by the service and the client: one JSON request
// per line, one JSON reply line for each, answered in order.
//
// Requests: {"cmd":"hello"}, {"cmd":"status"}, {"cmd":"stop"} and {"cmd":"start",
// "direct_apps":[...],"direct_domains":[...],"kill_switch":bool,"socks_port":N}. Replies
// always carry "ok"; a failure is {"error":TEXT,"ok":false}.
//
// Named tunnels. A "start" may name the tunnel it makes ("tunnel":TEXT), and a "stop" the
// tunnel it means to end: the service then ends it only while it is still the tunnel of the
// latest start, and answers {"ok":true,"stopped":BOOL}. So a stop that took its time on the
// way (it waited behind a start, or its sender gave up waiting for the reply) can never end a
// tunnel that a later start made. While the latest start was named, "status" names it too.
// Requests without the member are answered exactly as before.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/json.h"

namespace ombrel {

inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\ombrel-service";
// The service's own version: the "hello" reply and its start and install log lines.
inline constexpr std::string_view kServiceVersion = "0.1.2";

inline constexpr std::string_view kCmdHello = "hello";
inline constexpr std::string_view kCmdStatus = "status";
inline constexpr std::string_view kCmdStart = "start";
inline constexpr std::string_view kCmdStop = "stop";

inline constexpr std::string_view kErrUnknownCommand = "unknown command";
// The member that names a tunnel, in "start", "stop" and the status reply.
inline constexpr std::string_view kTunnelMember = "tunnel";
// The longest name a start may give. A name is written as it is (letters, digits, "-", ".",
// ":" and "_"), so the line's bound holds; any other text names nothing.
inline constexpr std::size_t kMaxTunnelName = 64;
inline constexpr std::string_view kErrBadPort = "bad port";

// The tunnel's start parameters: what the client sends in "start", and, once the service
// has checked them, what it starts the tunnel with.
struct StartParams {
    std::uint16_t socks_port = 0;  // the client's SOCKS inbound on 127.0.0.1
    bool kill_switch = false;
    std::vector<std::string> direct_domains;  // resolved outside the tunnel
    std::vector<std::string> direct_apps;     // program paths whose traffic bypasses it

    bool operator==(const StartParams&) const = default;
};

// How many elements of each list a "start" is read with; the rest are never looked at.
inline constexpr std::size_t kDirectDomainsRead = 512;
inline constexpr std::size_t kDirectAppsRead = 8;

// The longest element of each list a start carries, written as a JSON string (its quotes
// and escapes included). A domain: 253 bytes (the longest name the service takes), a final
// dot and the quotes. A program path: a Windows path of MAX_PATH (259 UTF-16 units) writes
// at most 779 bytes (a unit is at most three bytes of UTF-8, and a backslash, one byte, is
// written as two); the client cannot start a program whose path is longer.
inline constexpr std::size_t kMaxDirectDomainJson = 253 + 1 + 2;
inline constexpr std::size_t kMaxDirectAppJson = 1024;

// The longest line start_request can make, its "\n" included: the bound the service's cap
// on a request line is derived from.
constexpr std::size_t max_start_request_line() {
    constexpr std::string_view head = "{\"cmd\":\"start\",\"direct_apps\":[";
    constexpr std::string_view between = "],\"direct_domains\":[";
    constexpr std::string_view tail = "],\"kill_switch\":false,\"socks_port\":65535,\"tunnel\":\"\"}\n";
    return head.size() + kDirectAppsRead * (kMaxDirectAppJson + 1) - 1 + between.size() +
           kDirectDomainsRead * (kMaxDirectDomainJson + 1) - 1 + tail.size() + kMaxTunnelName;
}

// {"cmd":"start","direct_apps":[...],"direct_domains":[...],"kill_switch":b,"socks_port":n},
// the lists in the order held without the elements longer than the bounds above (the service
// would refuse such a domain, and no such program path is ever the client's), each cut to
// the elements the service reads (kDirectAppsRead, kDirectDomainsRead): the rest would only
// lengthen the line. With a name (a valid_tunnel_name), "tunnel" names the tunnel it starts.
// So the line is never longer than max_start_request_line().
json::Value start_request(const StartParams& params, std::string_view tunnel = {});

// {"cmd":"stop"}, or with a name {"cmd":"stop","tunnel":NAME}: the stop of that tunnel alone.
json::Value stop_request(std::string_view tunnel = {});

// Whether a text may name a tunnel: 1 to kMaxTunnelName of the characters above.
bool valid_tunnel_name(std::string_view name);

// The name of a request's or a reply's "tunnel" member: none when it is missing or no text.
// (A text the service would not record as a name is returned all the same: a stop naming it
// names no tunnel in force.)
std::optional<std::string> tunnel_member(const json::Value& message);

// The members of a "start" request as they were sent. The only error is "bad port":
// "socks_port" must be a JSON integer, written without fraction or exponent, from 1024 to
// 65535. The lists are the first kDirectDomainsRead and kDirectAppsRead elements of the
// members when they are arrays (an element that is not text reads as the empty text), else
// empty; "kill_switch" is true only when it is the JSON value true. The lists' texts are
// not checked here: the service cleans them before it uses them.
Result<StartParams> read_start_request(const json::Value& request);

// The document of one request line (its line end already removed), as far as the protocol
// reads it: null when the line is empty, is not JSON (strictly: valid UTF-8, no unpaired
// surrogates), has anything but white space after the document, nests 128 levels or
// deeper, or is no object; else an object that holds only the members the requests use
// ("cmd", "socks_port", "kill_switch", "direct_domains", "direct_apps", "tunnel"), each given at most
// once (a member given twice makes the whole line null). Such a member keeps its value when
// that is a string, number, boolean or null; the two lists keep their first
// kDirectDomainsRead and kDirectAppsRead elements, with every element that is no text as
// null; any other array or object reads as null. Everything else is checked and dropped,
// so what a request keeps in memory is at most its own text, whatever it holds: a line of
// a hundred thousand unused members costs no more than its bytes.
json::Value read_request(std::string_view line);

// The request's command: its "cmd" member when the request is an object and that member is
// a string, else the empty text.
std::string request_command(const json::Value& request);

// One message as it goes over the pipe: compact JSON with sorted keys and one "\n".
std::string message_line(const json::Value& message);

json::Value ok_reply();
json::Value error_reply(std::string_view error);
json::Value hello_reply();
// The status; with a name, "tunnel" names the tunnel of the latest start.
json::Value status_reply(bool kill_switch, bool running, std::uint16_t socks_port,
                         std::string_view tunnel = {});
// The answer to a named stop: whether it ended the tunnel it named.
json::Value named_stop_reply(bool stopped);

}  // namespace ombrel
