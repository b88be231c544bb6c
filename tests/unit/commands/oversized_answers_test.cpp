// Every answer of the service has a cap: one announced or running past it is refused as an
// unexpected answer while it arrives, whichever command asked; and so is one within it whose
// tree would pass the JSON reader's budget.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/account.hpp"
#include "commands/content.hpp"
#include "commands/mods.hpp"
#include "commands/social.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "service_fixture.hpp"

namespace qelm::commands {
namespace {

using test::expect_error;

// The cap is the subject, not the time: reading 64 MiB on a busy machine may take longer than a
// service request's limit, so here that limit lies far beyond it.
struct OversizedAnswers : test::ServiceCommands {
    void SetUp() override {
        app.timings.service_request = std::chrono::minutes(10);
        ServiceCommands::SetUp();
    }
};

TEST_F(OversizedAnswers, AreRefusedOnEveryServiceRoute) {
    struct Row {
        const char* what;
        std::vector<std::string> paths;  // every route the command asks
        std::function<Status()> call;
    };
    auto status = [](auto&& r) -> Status {
        if (!r) return fail(std::move(r.error()));
        return {};
    };
    const Row rows[] = {
        {"news", {"/news"}, [&] { return status(content::news_get(*st)); }},
        {"catalogue search", {"/mods"}, [&] { return status(mods::mods_search(*st, {.q = "x"})); }},
        {"mod detail", {"/mods/fancy"}, [&] { return status(mods::mod_detail(*st, "fancy")); }},
        {"mod versions", {"/mods/fancy/versions"}, [&] { return status(mods::mod_versions(*st, "fancy")); }},
        {"legal", {"/legal/privacy/current"}, [&] { return status(account::legal_get(*st, "privacy")); }},
        {"health", {"/health"}, [&] { return status(content::api_health(*st)); }},
        {"cosmetics", {"/cosmetics"}, [&] { return status(content::cosmetics_catalog(*st)); }},
        {"friends", {"/me/friends", "/me/blocks"}, [&] { return status(social::friends_get(*st)); }},
        {"me", {"/me"}, [&] { return status(account::me_get(*st)); }},
    };
    const std::pair<const char*, std::optional<std::uint64_t>> sizes[] = {
        {"endless", std::nullopt},
        {"announced past the cap", (64ull << 20) + 1},
    };
    // Empty texts, each at least a list's slot and a text's own place (64 bytes) in the tree.
    std::string unreadable = "[";
    for (std::uint64_t i = 0; i <= json::max_tree_bytes / 64; ++i) unreadable += i ? R"(,"")" : R"("")";
    unreadable += "]";
    for (const auto& row : rows) {
        for (const auto& [size, announced] : sizes) {
            SCOPED_TRACE(::testing::Message() << row.what << ", " << size);
            for (const auto& path : row.paths) service.flood("GET", path, announced);
            auto r = row.call();
            ASSERT_FALSE(r);
            expect_error(r.error(), AppError::Kind::internal, "unexpected response from server: answer too large");
        }
        SCOPED_TRACE(::testing::Message() << row.what << ", past the reader's budget");
        for (const auto& path : row.paths)
            service.reply("GET", path, 200, unreadable, {{"Content-Type", "application/json"}});
        auto r = row.call();
        ASSERT_FALSE(r);
        expect_error(r.error(), AppError::Kind::internal, "unexpected response from server: answer too large");
    }
}

}  // namespace
}  // namespace qelm::commands
