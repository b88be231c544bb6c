#pragma once
// The environment configuration, read once at start. Reading goes through an injectable
// lookup so that tests never touch the process environment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qelm {

// Looks up one environment variable: its raw bytes, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

struct AppConfig {
    std::string domain;
    std::string api_base;  // no trailing "/"
    std::string ws_url;
    std::string web_base;  // no trailing "/"
    std::optional<std::string> ms_client_id;
    std::optional<std::string> updater_pubkey;
    std::optional<std::string> release_pubkey;
    bool mock = false;  // only the environment's wish; the run's mode is decided at setup
    bool dev = false;
};

// The host name used when QELM_DOMAIN is set but blank: nothing can be reached there.
inline constexpr std::string_view placeholder_domain = "qelm.invalid";

}  // namespace qelm

namespace qelm::lib {

// The real process environment.
EnvLookup process_env();

// Unset or not UTF-8: the trimmed default (none when absent or blank). Set: the trimmed
// value, and a blank value gives none even when a default exists.
std::optional<std::string> env_string(const EnvLookup& env, const char* name,
                                      std::optional<std::string_view> fallback);
// On only for exactly "1", "yes" or "true".
bool env_flag(const std::optional<std::string>& raw);

std::string ws_url_from(std::string_view api_base);

// Reads the variables in a fixed order; QELM_MOCK only when QELM_DEV is on.
AppConfig read_config(const EnvLookup& env);

}  // namespace qelm::lib
