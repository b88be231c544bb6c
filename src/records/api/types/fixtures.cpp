#include "records/api/types/fixtures.hpp"

#include <cstdlib>

#include "platform/log.hpp"

namespace qelm::api::mock {

// Generated from fixtures.json by the build.
extern const std::string_view fixtures_text;

namespace {

constexpr auto release_fixture_record =
    json::describe<ReleaseFixture>({"ReleaseFixture"}, json::opt("version", &ReleaseFixture::version),
                                   json::opt("minecraft", &ReleaseFixture::minecraft),
                                   json::opt("size", &ReleaseFixture::size));

}  // namespace

json::Decoded<ReleaseFixture> ReleaseFixture::from_json(const json::Value& v) { return release_fixture_record.read(v); }

json::Value parse_fixtures() {
    auto doc = json::parse_value(fixtures_text);
    if (!doc) {
        log::line("mock/fixtures.json is valid JSON");
        std::abort();
    }
    return std::move(*doc);
}

const json::Value& fixtures() {
    static const json::Value doc = parse_fixtures();
    return doc;
}

std::optional<ReleaseFixture> release_fixture(std::string_view channel) {
    const json::Value* releases = json::find(fixtures(), "release");
    const json::Value* entry = releases && releases->is_object() ? json::find(*releases, channel) : nullptr;
    if (!entry) return std::nullopt;
    auto read = ReleaseFixture::from_json(*entry);
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace qelm::api::mock
