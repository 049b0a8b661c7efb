#pragma once
// The messages of the service pipe, shared by the service and the client: one JSON request
// per line, one JSON reply line for each, answered in order.
//
// Requests: {"cmd":"hello"}, {"cmd":"status"}, {"cmd":"stop"} and {"cmd":"start",
// "direct_apps":[...],"direct_domains":[...],"kill_switch":bool,"socks_port":N}. Replies
// always carry "ok"; a failure is {"error":TEXT,"ok":false}.

#include <cstdint>
#include <string>
#include <string_view>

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
inline constexpr std::string_view kErrBadPort = "bad port";

// The document of one request line (its line end already removed): the JSON value, or
// null when the line is empty, is not JSON, has anything but white space after the
// document, or nests 128 levels or deeper.
json::Value read_request(std::string_view line);

// The request's command: its "cmd" member when the request is an object and that member is
// a string, else the empty text.
std::string request_command(const json::Value& request);

// One message as it goes over the pipe: compact JSON with sorted keys and one "\n".
std::string message_line(const json::Value& message);

json::Value ok_reply();
json::Value error_reply(std::string_view error);
json::Value hello_reply();
json::Value status_reply(bool kill_switch, bool running, std::uint16_t socks_port);

}  // namespace ombrel
