#pragma once
// The link opener: the page may open only "mailto:", "tel:", "http://" and "https://"
// addresses in the system's handler. The scope is checked here, in the client, whatever the
// page sends.
//
// The system's handler gets the address as text on a command line (Windows: the handler's
// registered command with the address in place of "%1"; Linux: xdg-open, a shell script).
// An address that could end its argument there, or mean one thing to us and another to the
// handler, is refused as well, though its scheme is in scope: one that is not UTF-8 or holds
// a control character, a space (of any kind) or a quote (", ', `), and a web address whose
// authority is empty or holds user information ("https://trusted.example@other.example/").

#include <string_view>

#include "ombrel/common/result.h"

namespace ombrel::shell {

// The patterns of the scope, in the order they are tried.
inline constexpr std::string_view kLinkScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Whether the address matches a pattern of the scope, its text beginning with the pattern's
// text before the "*" (the scheme compared without regard to letter case, as schemes are),
// and is none of the addresses refused above.
bool link_allowed(std::string_view url);

// Opens an allowed address with the system's handler; "url not allowed" for any other.
Result<void> open_link(std::string_view url);

}  // namespace ombrel::shell
