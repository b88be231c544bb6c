#pragma once
// Percent-encoding and the form encoding (application/x-www-form-urlencoded): the one home
// of hex digits, percent-decoding and form bodies.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelm::url {

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

// "%" and two hex digits become that byte; anything else, a stray "%" included, stays as
// it is. The result is bytes, not checked for UTF-8.
std::string percent_decode(std::string_view s);

// A form value: "+" is a space, then percent-decoding as above.
std::string form_decode(std::string_view s);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of a query or form body, form-decoded and read as UTF-8 (an invalid byte
// becomes U+FFFD); empty pairs are skipped, a pair without "=" has an empty value, and a
// later key wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// "k=v&k=v" with ASCII letters, digits and "*-._" kept, spaces as "+" and every other
// byte as "%XX" (upper-case hex).
std::string form_encode(const FormPairs& pairs);

}  // namespace qelm::url
