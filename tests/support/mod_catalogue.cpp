/*
 * Publishes one mod version for tests. It builds a real package, answers the catalogue's versions
 * listing with one entry whose hash and size come from those bytes, and, when asked, serves the
 * package on the files service at the URL that entry names.
 */
#include "support/mod_catalogue.hpp"

#include <httplib.h>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "support/profile_fixtures.hpp"

namespace qelm::test {

std::string publish_mod(FakeService& catalogue, FakeService& files, const std::string& slug, json::Value depends,
                        bool served, const json::Value& more) {
    std::string bytes = mod_package(slug, "1.0");
    json::Value meta = json::Value::object();
    meta["id"] = slug;
    meta["version"] = "1.0";
    meta["depends"] = std::move(depends);
    // The members of `more` are copied last, so a key such as "version" in it replaces the value
    // set above.
    for (const auto& [key, value] : more.items()) meta[key] = value;
    json::Value v = json::Value::object();
    v["version"] = "1.0";
    v["file_url"] = fmt::format("{}/files/{}-1.0.qelmm", files.base(), slug);
    v["file_name"] = fmt::format("{}-1.0.qelmm", slug);
    // The hash and size come from the same bytes the route below serves, so a download's check
    // passes. With `served` false the URL is listed but no route answers it.
    v["sha256"] = crypto::sha256_hex(bytes);
    v["size"] = bytes.size();
    v["metadata"] = meta;
    catalogue.reply("GET", fmt::format("/mods/{}/versions", slug), 200, json::write(json::Value::array({v})));
    if (served)
        files.route("GET", fmt::format("/files/{}-1.0.qelmm", slug),
                    [bytes](const httplib::Request&, httplib::Response& res) {
                        res.set_content(bytes, "application/octet-stream");
                    });
    return bytes;
}

}  // namespace qelm::test
