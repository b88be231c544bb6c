// The development-mode service stands in for the outside systems all at once, and a mode
// switch at run time counts from the next question on.
#include <gtest/gtest.h>

#include <functional>

#include "commands/app.hpp"
#include "commands/game.hpp"
#include "state/state.hpp"
#include "support/test_app.hpp"
#include "systems/api/client.hpp"
#include "workflows/installer/channel.hpp"
#include "workflows/microsoft/sign_in.hpp"

namespace qelm {
namespace {

// Flattens a Result into one string, the success text from `text` or "error: " plus the error's
// display text, so the real and development answers of every system compare as plain strings.
template <typename T>
std::string outcome(const Result<T>& r, const std::function<std::string(const T&)>& text) {
    return r ? text(*r) : "error: " + r.error().display();
}

// With the service unreachable, real mode gives the "no answer" form of each system, while
// development mode gives fixed canned answers, so each row's two expected strings always differ.
TEST(OutsideSystems, EverySystemFollowsAModeSwitchAtOnce) {
    // Nothing listens here: the real systems find the service out of reach at once.
    test::TestApp app(std::map<std::string, std::string>{{"QELM_API_BASE", "http://127.0.0.1:9/v1/"}});
    auto st = app.start().value();
    // Each row names a system, asks it one question, and gives the expected answer for real mode
    // and for development mode.
    const struct {
        const char* system;
        std::function<std::string()> ask;
        std::string real;
        std::string development;
    } rows[] = {
        {"channel status",
         [&] {
             return outcome<installer::ChannelStatus>(installer::channel_status(*st, "stable", std::nullopt),
                                                      [](const auto& s) {
                                                          // A missing latest version becomes "offline" when
                                                          // the status says the service was unreachable and
                                                          // "none" otherwise, so real mode here reads
                                                          // "offline".
                                                          return s.latest_version.value_or(s.offline ? "offline"
                                                                                                     : "none");
                                                      });
         },
         "offline", "0.3.0"},
        {"versions offered",
         [&] {
             return outcome<std::vector<commands::game::GameVersionEntry>>(commands::game::game_versions(*st, "beta"),
                                                                           [](const auto& list) {
                                                                               // Entries join as "minecraft_version version;", so
                                                                               // an empty list gives "", the real-mode answer.
                                                                               std::string out;
                                                                               for (const auto& e : list)
                                                                                   out += e.minecraft_version + " " +
                                                                                          e.version + ";";
                                                                               return out;
                                                                           });
         },
         "", "26.3 0.10.0-beta.4;"},
        {"game token",
         [&] {
             // Real mode has no signed-in account, so the token question fails with the no-account
             // error.
             return outcome<std::string>(microsoft::valid_game_token(*st, "1234abcd"),
                                         [](const auto& token) { return token; });
         },
         "error: " + AppError::no_minecraft_account().display(), "mock-minecraft-token-1234abcd"},
        {"launcher update",
         [&] {
             return outcome<std::optional<updater::UpdateInfo>>(commands::app::update_check(*st), [](const auto& info) {
                 // An empty optional, meaning no update, reads as "none".
                 return info ? info->version : std::string("none");
             });
         },
         "none", "0.2.0"},
    };
    // Alternating modes twice shows that each switch takes effect from the next question on, and
    // that a switch back leaves nothing behind from the previous mode.
    for (bool mock : {true, false, true, false}) {
        st->api->set_mock_mode(mock);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.system) + (mock ? " in development mode" : " in real mode"));
            EXPECT_EQ(row.ask(), mock ? row.development : row.real);
        }
    }
}

}  // namespace
}  // namespace qelm
