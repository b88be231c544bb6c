#pragma once
// The environment configuration, read once at start. Reading goes through an injectable
// lookup so that tests never touch the process environment; what a module needs of the
// environment it gets from here.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace qelm {

// The outside hosts the launcher talks to besides the Qelm service. Tests point them at
// local servers through QELM_TEST_ENDPOINTS, which only a development run honours.
struct Endpoints {
    // Origins, "scheme://host[:port]" without a trailing slash.
    std::string identity = "https://login.microsoftonline.com";
    std::string xbox_user = "https://user.auth.xboxlive.com";
    std::string xsts = "https://xsts.auth.xboxlive.com";
    std::string game_services = "https://api.minecraftservices.com";
    std::string session_server = "https://sessionserver.mojang.com";
    std::string mojang_meta = "https://piston-meta.mojang.com";
    std::string mojang_assets = "https://resources.download.minecraft.net";
    // A host name: skin addresses must point here.
    std::string texture_host = "textures.minecraft.net";

    bool operator==(const Endpoints&) const = default;
};

// What the desktop shell offers the end-to-end tests; all off outside a development run.
struct TestFacilities {
    bool page = false;  // QELM_TEST_PAGE: serve the test page instead of the front end
    bool hooks = false;  // QELM_TEST_HOOKS: the tests make the core emit, answer and restart
    bool automation = false;  // QELM_TEST_AUTOMATION: WebDriver may drive the web view
    std::string tray_library;  // QELM_TEST_TRAY_LIBRARY: the tray library to load
    bool trace_startup = false;  // QELM_TRACE_STARTUP: print when the page got its first app_info
};

// How long the launcher's transfers wait, in one record so that tests can run them faster
// in-process; nothing outside the code changes them. The values are the real ones.
struct TransferTimings {
    // The downloader's pause after failed attempt n (1..3) is this shifted left by n - 1.
    std::chrono::milliseconds retry_base{500};
    // A transfer that moves less than a byte a second for this long fails as `network`
    // "timed out": every request to an outside host has it (the HTTP client's stall limit).
    std::chrono::seconds stall = http::default_stall_limit;
    // A request to the Qelm service that has no whole answer, body included, this long after it
    // began fails as `network` "timed out".
    std::chrono::seconds service_request{20};
};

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
    // QELM_MS_REDIRECT's raw value (any mode): where the Microsoft sign-in listens.
    std::optional<std::string> ms_redirect;
    // Filled by the setup with lib::read_endpoints.
    Endpoints endpoints;
    // Filled by the setup with lib::read_test_ca_file.
    std::optional<std::string> test_ca_file;
    // Filled by the setup with lib::read_test_facilities.
    TestFacilities test;
    // Never read from the environment.
    TransferTimings timings;
};

// The host name used when QELM_DOMAIN is set but blank: nothing can be reached there.
inline constexpr std::string_view placeholder_domain = "qelm.invalid";

}  // namespace qelm

namespace qelm::lib {

std::string ws_url_from(std::string_view api_base);

// Reads the variables in a fixed order; QELM_MOCK only when QELM_DEV is on.
AppConfig read_config(const EnvLookup& env);

// The real hosts, or, in a development run with QELM_TEST_ENDPOINTS naming a JSON file,
// those the file gives (missing keys keep the real ones). A file that cannot be read is an
// error, so that a test never falls through to the real hosts.
Result<Endpoints> read_endpoints(const EnvLookup& env, bool dev);

// QELM_TEST_CA_FILE, honoured only in a development run: a PEM file that the HTTP and
// WebSocket clients trust besides the system store, so tests can serve TLS locally.
std::optional<std::string> read_test_ca_file(const EnvLookup& env, bool dev);

// The shell's test facilities; nothing is read outside a development run.
TestFacilities read_test_facilities(const EnvLookup& env, bool dev);

}  // namespace qelm::lib
