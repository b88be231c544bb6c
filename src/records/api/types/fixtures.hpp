#pragma once
// The development mode's fixtures document: the data the mock service answers from, and
// that the other development-mode stand-ins (sign-in, install, game, presence feed) read
// for their own behaviour. Embedded in the program and parsed once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace qelm::api::mock {

// The fixtures document, parsed once, shared read-only by the whole process.
const json::Value& fixtures();
json::Value parse_fixtures();

// A channel's entry of the fixtures' "release" table; a member that is missing or null is none.
struct ReleaseFixture {
    std::optional<std::string> version;
    std::optional<std::string> minecraft;
    std::optional<std::uint64_t> size;

    static const json::Reader<ReleaseFixture> codec;
};

// None when the table has no entry for the channel, or one that does not read.
std::optional<ReleaseFixture> release_fixture(std::string_view channel);

}  // namespace qelm::api::mock
