#pragma once
// Absolute URLs read the way browsers read them (the WHATWG URL rules), so that a link the
// page shows and the link the launcher hands on are the same: scheme and host in lower
// case, default ports dropped, dot segments resolved, "https:host" read as "https://host/".
//
// The special schemes (http, https, ws, wss, ftp, file) are parsed and normalised in
// full. Any other scheme is only recognised: its URL keeps the text after the scheme as
// it stands (the launcher never opens those).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qelm::whatwg {

struct Url {
    std::string scheme;    // lower case, without ":"
    bool special = false;  // one of the special schemes
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    std::string host;      // serialised: a lower-case ASCII domain, dotted IPv4 or "[v6]"
    std::optional<std::uint16_t> port;  // none for the scheme's default port
    std::string path;      // special: starts with "/"; other schemes: the rest of the text
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The URL's text, the form that is handed on.
    std::string href() const;
};

// Parses an absolute URL. A failure answers a short English description such as
// "relative URL without a base" or "invalid port number".
std::optional<Url> parse(std::string_view input, std::string* error = nullptr);

}  // namespace qelm::whatwg
