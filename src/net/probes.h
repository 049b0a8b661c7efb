#pragma once
// Probes through a local SOCKS port and lookups of the public address seen from here.
//
// Every outside address these reach (the connectivity check and the two IP-information
// services) is a setting of the program, so that tests point them at loopback fixtures.
// Nothing here logs, and every network failure is silent: a probe or lookup gives none.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/records.h"

namespace ombrel::net {

struct OutsideAddresses {
    // Answers 204 with an empty body; any 2xx counts as an answer.
    std::string connectivity_check = "https://www.gstatic.com/generate_204";
    // The first IP-information service; the query "?lang=..&fields=.." is appended.
    std::string ip_info = "https://ipwho.is/";
    // The fallback IP-information service.
    std::string ip_info_fallback = "https://ipinfo.io/json";
    // "host:port" endpoints that tell whether the internet answers directly while the tunnel
    // is silent, tried in this order: two well-known sites in different hands and an address
    // that needs no name lookup.
    std::vector<std::string> direct_endpoints = {"www.google.com:443", "1.1.1.1:443",
                                                 "ya.ru:443"};
};

// The addresses in use; thread-safe.
OutsideAddresses outside_addresses();
// Replaces them for the whole process and returns the previous ones. For tests.
OutsideAddresses set_outside_addresses(OutsideAddresses addresses);

// Whether traffic passes through the SOCKS port of 127.0.0.1, and how fast: one GET of the
// connectivity check through "socks5h://127.0.0.1:{port}" (names resolved by the core),
// bounded by the time-out as a whole. The latency runs from the start of the request to the
// response head (the body is not read), in whole milliseconds, saturating at 2^32 - 1. None
// on a transport error, the time-out, or a status outside 200-299.
boost::asio::awaitable<std::optional<std::uint32_t>> probe_via_proxy(
    std::uint16_t port, std::chrono::milliseconds timeout);

// Whether a TCP connection to the endpoint ("host:port"; an IPv6 address in brackets) opens
// directly, without the tunnel: the name is resolved by the system's resolver on a thread of
// its own (a lookup cannot be cancelled, so a hung one is left behind rather than waited
// for), then each address is tried in turn, all within the limit. The connection is closed
// at once and nothing is sent. A bad endpoint, a failed lookup, refusals and the limit give
// false.
boost::asio::awaitable<bool> endpoint_answers(std::string endpoint,
                                              std::chrono::milliseconds limit);

// Tries the direct endpoints in order, each with the limit, and stops at the first that
// answers: whether the internet answers at all.
boost::asio::awaitable<bool> internet_answers_directly(std::chrono::milliseconds limit_each);

// The public address and place seen from here, directly (no port) or through the SOCKS
// port, asked of the first service in the page's language ("ru" for the setting "ru",
// "en" otherwise) and, when it fails or refuses, of the fallback; 8 s per request.
boost::asio::awaitable<std::optional<store::ExitInfo>> lookup_ip_info(
    std::string lang, std::optional<std::uint16_t> port);

// The language of the first service's query for the setting `lang`.
std::string_view ip_info_lang(std::string_view lang);

// The first service's reply: none unless it is JSON whose "success" is true. Missing or
// non-string texts are empty, non-number coordinates 0.
std::optional<store::ExitInfo> ip_info_from_reply(std::string_view body);

// The fallback's reply: none unless it is JSON; any JSON yields an ExitInfo. "country" is the
// country code; "loc" is "latitude,longitude" (a piece that is missing or no number gives 0).
std::optional<store::ExitInfo> ip_info_from_fallback_reply(std::string_view body);

}  // namespace ombrel::net
