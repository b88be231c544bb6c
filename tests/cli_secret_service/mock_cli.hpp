#pragma once
// A mock-mode qelm-cli home whose processes reach the test's private Secret Service, and
// the small helpers its tests share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_home.hpp"

namespace qelm::test {

inline const std::string fixture_email = "alex.morgan@example.com";
inline const std::string password = "correct horse";

// A mock-mode launcher home whose processes reach the test's Secret Service.
struct MockCli : Cli {
    MockCli() {
        env["QELM_DEV"] = "1";
        env["QELM_MOCK"] = "1";
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    }

    // Runs the commands as one script; answers each command's line by its position.
    std::vector<json::Value> script(const std::vector<std::pair<std::string, json::Value>>& commands) {
        std::string text;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            json::Value line = json::Value::object();
            line["cmd"] = commands[i].first;
            line["args"] = commands[i].second.is_null() ? json::Value::object() : commands[i].second;
            line["id"] = i;
            text += json::write(line) + "\n";
        }
        auto file = dir.write("script-" + std::to_string(++scripts) + ".jsonl", text);
        auto r = run({"--script", file.string()});
        last_out = r.out;
        std::vector<json::Value> answers(commands.size());
        for (auto& l : lines(r.out))
            if (l.contains("id")) answers.at(l["id"].get<std::size_t>()) = l;
        for (std::size_t i = 0; i < answers.size(); ++i)
            EXPECT_FALSE(answers[i].is_null()) << commands[i].first << " did not answer: " << r.out << r.err;
        return answers;
    }
    json::Value one(const std::string& command, json::Value args = json::Value::object()) {
        return script({{command, std::move(args)}}).at(0);
    }

    std::filesystem::path home() const { return dir / "home"; }

    int scripts = 0;
    std::string last_out;
};

inline json::Value args(std::initializer_list<std::pair<const char*, json::Value>> kv) {
    json::Value v = json::Value::object();
    for (const auto& [k, val] : kv) v[k] = val;
    return v;
}

inline json::Value sign_in(std::string email = fixture_email, json::Value code = nullptr) {
    return args({{"email", email}, {"password", password}, {"two_factor_code", code}, {"restore", false}});
}

inline void expect_err(const json::Value& line, std::string_view kind, std::string_view message) {
    ASSERT_TRUE(line.contains("err")) << line.dump();
    EXPECT_EQ(line["err"]["kind"], kind) << line.dump();
    EXPECT_EQ(line["err"]["message"], message) << line.dump();
}

// The answer of a line. Of a temporary line it is handed back by value: a reference into it would
// die with it before a range-for over `ok(cli.one(...))` reads it (g++ 12 has no P2718).
inline const json::Value& ok(const json::Value& line) {
    EXPECT_TRUE(line.contains("ok")) << line.dump();
    static const json::Value none;
    return line.contains("ok") ? line["ok"] : none;
}
inline json::Value ok(json::Value&& line) { return ok(line); }

}  // namespace qelm::test
