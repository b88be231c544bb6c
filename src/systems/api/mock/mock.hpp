#pragma once
// The in-process stand-in for the Qelm service used in development mode: a fixed fixtures
// document, a mutable state seeded from it, and one entry point that routes a request.
// Every JSON object the mock builds is written with its members in byte order of their
// names (the client writes its answers that way).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/api/types/request.hpp"
#include "records/api/types/fixtures.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace qelm::api::mock {

// A successful answer.
struct MockReply {
    enum class Form : std::uint8_t { Json, Bytes, JsonWithHeaders, NoContent };
    Form form = Form::NoContent;
    std::uint16_t status = 204;
    Headers headers;
    json::Value value;  // Json and JsonWithHeaders
    std::string bytes;  // Bytes

    static MockReply Json(std::uint16_t status, json::Value value);
    static MockReply Bytes(std::string body, Headers headers);
    static MockReply JsonWithHeaders(std::uint16_t status, Headers headers, json::Value value);
    static MockReply NoContent();
};

// A refusal; the client turns it into a problem answer.
struct MockError {
    std::uint16_t status = 500;
    std::string code;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> retry_after;
    json::Value extra;  // when an object, its members are merged into the problem document
};

MockError error(std::uint16_t status, std::string code);
MockError error(std::uint16_t status, std::string code, std::string detail);

using MockOutcome = std::expected<MockReply, MockError>;

struct PendingRegistration {
    std::string email;
    std::string display_name;
    bool over_16 = true;
};

struct SyncEntry {
    std::int64_t revision = 0;
    std::string data;
};

// The mock service's mutable data. Only the route handlers change it, each under the
// client's mock lock.
struct MockState {
    std::string password;
    std::vector<json::Value> sessions;
    std::vector<json::Value> friends;
    std::vector<json::Value> incoming;
    std::vector<json::Value> outgoing;
    std::vector<json::Value> blocked;
    std::vector<std::string> owned;
    std::vector<std::string> link_nonces;
    std::optional<PendingRegistration> pending_registration;
    json::Value me;
    json::Value consents;
    std::map<std::string, SyncEntry> sync;
    std::map<std::string, std::string> equipped;
    std::uint64_t counter = 0;
    bool two_factor_pending = false;

    // The clock routes read for the times they write (a test seam).
    std::uint64_t (*clock)() = nullptr;
    std::uint64_t now() const;

    // A fresh state seeded from the fixtures document.
    static MockState create();
    static MockState create(std::uint64_t (*clock)());
};

// Routes one request. Called with the mock lock held, after the simulated latency.
MockOutcome handle_request(MockState& state, std::string_view method, std::string_view path, const RequestBody& body,
                           const Headers& headers, const std::optional<std::string>& bearer);

// ---- the mod catalogue ----

// The fixture mod answering to a slug: its own, or "{slug}-{n}" of the list's repeated
// rounds. Points into the fixtures, which live as long as the process.
const json::Value* find_mod(std::string_view slug);
// A page of summaries for a search's query string (the text after "?").
json::Value list_mods(std::string_view query, std::uint64_t now);
json::Value mod_summary(const json::Value& mod, std::uint64_t now);
// The detail of a fixture mod, its source link ending in the slug as requested.
json::Value mod_detail(std::string_view slug, const json::Value& mod, std::uint64_t now);
json::Value mod_versions(const json::Value& mod, std::uint64_t now);
// One published version; none when the element is no text or its package cannot be built.
std::optional<json::Value> mod_version(std::string_view slug, const json::Value& depends, const json::Value& mod,
                                       std::size_t index, const json::Value& version, std::uint64_t now);
// The package of a mock mod version, built in memory; equal inputs give equal bytes.
Result<std::string> build_mod_package(std::string_view slug, std::string_view version, const json::Value& depends);
// The address a mock mod version is published at, and the package behind such an address,
// rebuilt after the simulated download time; `not_found` for a slug the catalogue lacks.
inline constexpr std::string_view package_url_prefix = "mock://mods/";
Result<std::string> package_at(std::string_view url);

// The consents record built from a consent state and the personalised-ads flag.
json::Value consents_record(const json::Value& consent_state, bool personalised_ads_allowed);

}  // namespace qelm::api::mock
