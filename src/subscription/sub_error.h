#pragma once
// Why a subscription download failed, and the error code the page and the log show for it.

#include <cstdint>
#include <string>
#include <utility>

#include "ombrel/common/result.h"

namespace ombrel::subscription {

struct SubError {
    enum class Kind {
        InvalidUrl,   // not a usable HTTPS subscription link
        Network,      // no client, or the request was not sent or not answered
        Http,         // a status other than 200
        DeviceLimit,  // the provider reports the account's device limit as reached
        Empty,        // no configuration yields a server
        Parse,        // the body is not JSON, or neither an array nor an object
    };

    Kind kind = Kind::Network;
    std::string detail;        // Network and Parse
    std::uint16_t status = 0;  // Http

    static SubError invalid_url() { return {Kind::InvalidUrl, {}, 0}; }
    static SubError network(std::string text) { return {Kind::Network, std::move(text), 0}; }
    static SubError http(std::uint16_t status) { return {Kind::Http, {}, status}; }
    static SubError device_limit() { return {Kind::DeviceLimit, {}, 0}; }
    static SubError empty() { return {Kind::Empty, {}, 0}; }
    static SubError parse(std::string text) { return {Kind::Parse, std::move(text), 0}; }

    bool operator==(const SubError&) const = default;
};

// "invalid_url", "network:{detail}", "http:{status}", "device_limit", "empty" or
// "parse:{detail}".
std::string sub_error_text(const SubError& error);

// A value or the failure that stopped it; callers branch on its kind.
template <class T>
using SubResult = Result<T, SubError>;

}  // namespace ombrel::subscription
