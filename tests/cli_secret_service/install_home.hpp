#pragma once
// A qelm-cli home that installs for real against local stand-ins: the service publishing a
// signed build, the Xbox chain and game services, and a Mojang mirror, all one fake service;
// its Minecraft account signed in, the game token in the Secret Service.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_home.hpp"
#include "platform/crypto.hpp"
#include "records/fsutil/fsutil.hpp"
#include "support/client_release.hpp"
#include "support/mojang_mirror.hpp"
#include "support/test_app.hpp"
#include "systems/api/secrets.hpp"
#include "systems/microsoft/accounts.hpp"

namespace qelm::test {

struct InstallHome {
    FakeService service;
    MojangMirror mirror{service};
    SigningKey key;
    Cli cli;
    std::filesystem::path root;  // the data root qelm-cli uses

    InstallHome(const std::vector<BuildFile>& build, const std::string& uuid) {
        publish_client_release(service, key, "1.0.0", build);
        service.reply("GET", "/minecraft/profile", 200, R"({"id":")" + uuid + R"(","name":"Alex","skins":[]})");
        cli.env["QELM_DEV"] = "1";
        cli.env["QELM_API_BASE"] = service.base();
        cli.env["QELM_RELEASE_PUBKEY"] = crypto::base64_encode(key.raw_public_key());
        json::Value endpoints = json::Value::object();
        for (const char* e :
             {"identity", "xbox_user", "xsts", "game_services", "session_server", "mojang_meta", "mojang_assets"})
            endpoints[e] = service.base();
        cli.env["QELM_TEST_ENDPOINTS"] = cli.dir.write("endpoints.json", json::write(endpoints)).string();
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) cli.env["DBUS_SESSION_BUS_ADDRESS"] = bus;

        TestApp app{{{"HOME", cli.env["HOME"]}, {"XDG_DATA_HOME", cli.env["XDG_DATA_HOME"]}}};
        app.exe = cli.exe;
        auto st = app.start().value();
        microsoft::upsert_account(*st, {uuid, "Alex", std::nullopt, fsutil::now_unix(), false, false}).value();
        api::write_secret(microsoft::token_entry(uuid),
                          json::write(json::to_value(McToken{"game-token", fsutil::now_unix() + 86400})))
            .value();
        root = st->paths.data_root;
    }
};

}  // namespace qelm::test
