#include "microsoft/accounts.hpp"

#include "fsutil/fsutil.hpp"

namespace qelm {

json::Decoded<McAccount> McAccount::from_json(const json::Value& v) {
    McAccount a;
    TRY(json::fields(v, {"McAccount"},
                     {json::req("uuid", a.uuid), json::req("name", a.name), json::opt("skin_url", a.skin_url),
                      json::def("added_at", a.added_at), json::def("needs_reauth", a.needs_reauth),
                      json::def("mock", a.mock)}));
    return a;
}

json::Value McAccount::to_json() const {
    json::Value v = json::Value::object();
    v["uuid"] = uuid;
    v["name"] = name;
    v["skin_url"] = json::optional_value(skin_url);
    v["added_at"] = added_at;
    v["needs_reauth"] = needs_reauth;
    v["mock"] = mock;
    return v;
}

}  // namespace qelm

namespace qelm::microsoft {

std::vector<McAccount> load_accounts(const std::filesystem::path& path) {
    auto text = fsutil::read_file(path);
    if (!text) return {};
    auto v = json::parse_value(*text);
    if (!v) return {};
    auto list = json::decode<std::vector<McAccount>>(*v);
    return list ? std::move(*list) : std::vector<McAccount>{};
}

}  // namespace qelm::microsoft
