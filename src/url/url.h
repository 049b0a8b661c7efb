#pragma once
// URLs and hosts as the WHATWG URL Standard parses them. The URL parser covers absolute URLs
// of the special schemes that name a network host (http, https, ws, wss, ftp), which is all
// the program reads; the host parser is the Standard's for those URLs and serves hosts
// written on their own as well. Errors are the Standard's names for the failure (such as
// "host-missing" or "port-out-of-range") and never repeat the input, which may be a secret.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/common/result.h"

namespace ombrel::url {

enum class HostKind { Domain, Ipv4, Ipv6 };

struct Host {
    HostKind kind = HostKind::Domain;
    // The serialized host: the ASCII domain, "1.2.3.4" or "[::1]".
    std::string text;
    std::uint32_t ipv4 = 0;               // for Ipv4
    std::array<std::uint16_t, 8> ipv6{};  // for Ipv6, most significant piece first
};

// The host parser for special URLs. `input` is UTF-8 as it stands between "//" (and any
// credentials) and the port or path: "[...]" is an IPv6 address; anything else is
// percent-decoded, converted with domain_to_ascii, and read as an IPv4 address when its last
// label is a number (so "1.2" and "0x7f.1" are addresses, "1.2.3.4.5" fails).
Result<Host> parse_host(std::string_view input);

struct Url {
    std::string scheme;              // lower case
    std::string username, password;  // percent-encoded
    Host host;
    std::optional<std::uint16_t> port;           // none when absent or the scheme's default
    std::vector<std::string> path;               // percent-encoded segments, dot segments resolved
    std::optional<std::string> query, fragment;  // percent-encoded, without "?" and "#"

    // "/" followed by the segments joined by "/" (what URL.pathname gives).
    std::string pathname() const;
    // The whole URL serialized (what URL.href gives).
    std::string href() const;
};

// The basic URL parser without a base URL, for http, https, ws, wss and ftp. `input` is
// UTF-8; ill-formed UTF-8 fails ("invalid-URL-unit"). Any other scheme, and input without
// one, fails ("unsupported-scheme" or "missing-scheme-non-relative-URL").
Result<Url> parse_url(std::string_view input);

}  // namespace ombrel::url
