#pragma once
// Strict reading of IP address texts, as users and subscriptions write them: the plain
// forms only, so that what passes is exactly what the core reads as an address.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel::url {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// Four decimal numbers from 0 to 255 joined by dots, without leading zeros ("0" itself is
// fine). Nothing else: no octal, hexadecimal or shortened forms.
std::optional<Ipv4Bytes> parse_ipv4_text(std::string_view text);

// One of the RFC 4291 text forms: eight groups of one to four hexadecimal digits (either
// case), with one "::" standing for one or more zero groups, and the last 32 bits optionally
// written as a dotted IPv4 address of the form above. No brackets, zone index or prefix.
std::optional<Ipv6Bytes> parse_ipv6_text(std::string_view text);

// The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), none for any other.
std::optional<Ipv4Bytes> mapped_ipv4(const Ipv6Bytes& address);

// True when the text is an IPv4 or an IPv6 address in the forms above.
bool is_address_text(std::string_view text);

}  // namespace ombrel::url
