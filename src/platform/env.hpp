#pragma once
// The process environment behind an injectable lookup. The configuration reads it once at
// start and hands on what it read; tests pass a lookup of their own and never touch the
// real environment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qelm {

// Looks up one environment variable: its raw bytes, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

}  // namespace qelm

namespace qelm::env {

// The real process environment.
EnvLookup process();

// Unset or not UTF-8: the trimmed default (none when absent or blank). Set: the trimmed
// value, and a blank value gives none even when a default exists.
std::optional<std::string> trimmed(const EnvLookup& env, const char* name, std::optional<std::string_view> fallback);
// On only for exactly "1", "yes" or "true".
bool flag(const std::optional<std::string>& raw);

}  // namespace qelm::env
