/*
 * Runs the page's content commands by sending each request through the service client in st.api,
 * either public or with the session token, and answering the decoded record. Three commands soften
 * failures. The health check turns a 503 into the down record. The news falls back to a copy
 * cached per mode in the cache folder. The advertising configuration turns any failure into a
 * default-built record. Only the news writes anything to disk, and only when the mode did not
 * change during the request and the data folder still checks out.
 */
#include "commands/content.hpp"

#include "records/datadir/location.hpp"
#include "records/fsutil/fsutil.hpp"
#include "state/state.hpp"
#include "systems/api/client.hpp"
#include "systems/api/session.hpp"
#include "systems/content/news.hpp"

namespace qelm::commands::content {

namespace news = qelm::content;

Result<Health> api_health(AppState& st) {
    auto health = api::request_public<Health>(*st.api, "GET", "/health");
    // Only an api-kind error with status 503 becomes Health::down(). A network failure or a 500,
    // for example, is answered as the error.
    if (!health && health.error().kind() == AppError::Kind::api && health.error().status() == 503)
        return Health::down();
    return health;
}

Result<NewsFeed> news_get(AppState& st) {
    // The mode is read once, before the request, so the cache path and the later comparison both
    // refer to the mode in force when the request was sent.
    const bool mock = st.api->mock_mode();
    const auto file = news::news_cache_path(st.paths.cache_dir, mock);
    auto items = api::request_public<std::vector<news::NewsItem>>(*st.api, "GET", "/news?limit=12");
    // The request's error is kept aside. It is answered only if the cache read fails too, so the
    // caller sees the network reason rather than the cache's. A readable copy is answered instead,
    // with cached set to true.
    if (!items) {
        auto cached = news::read_news_cache(file);
        if (!cached) return fail(std::move(items.error()));
        cached->cached = true;
        return std::move(*cached);
    }
    news::give_default_links(*items, st.config.web_base);
    NewsFeed feed{std::move(*items), false, fsutil::now_unix()};
    // A mode switch during the request may have sent it to the other service: its answer
    // must not land in this mode's file. A data folder another process moved away gets no copy:
    // it would make that folder again where nobody looks.
    if (st.api->mock_mode() == mock && datadir::check_data_root(st.paths)) news::write_news_cache(file, feed);
    return feed;
}

Result<AdsConfig> ads_config(AppState& st) {
    auto config = api::request_public<AdsConfig>(*st.api, "GET", "/ads/config");
    // Any failure becomes a default-built AdsConfig, so this command's Result never carries an
    // error.
    if (!config) return AdsConfig{};
    return config;
}

Result<Entitlements> me_entitlements(AppState& st) {
    return api::request_authed<Entitlements>(*st.api, "GET", "/me/entitlements");
}

Result<ShopCatalog> shop_catalog(AppState& st) {
    return api::request_public<ShopCatalog>(*st.api, "GET", "/shop/catalog");
}

Result<std::vector<PaymentMethod>> shop_payment_methods(AppState& st) {
    return api::request_public<std::vector<PaymentMethod>>(*st.api, "GET", "/shop/payment-methods");
}

Result<json::Value> shop_checkout(AppState& st, std::optional<std::string> product_id,
                                  std::optional<std::string> subscription, std::string method) {
    // Both given, or both absent, is refused before any request is sent. For example, product_id
    // "x" with no subscription passes, and neither of them fails.
    if (product_id.has_value() == subscription.has_value())
        return fail(AppError::invalid("Choose a product or a subscription"));
    json::Value body = json::Value::object();
    body["method"] = std::move(method);
    if (product_id) body["product_id"] = std::move(*product_id);
    else body["subscription"] = std::move(*subscription);
    return api::request_value(*st.api, "POST", "/shop/checkout", std::move(body));
}

Result<std::vector<Cosmetic>> cosmetics_catalog(AppState& st) {
    return api::request_public<std::vector<Cosmetic>>(*st.api, "GET", "/cosmetics");
}

Result<MyCosmetics> cosmetics_mine(AppState& st) {
    return api::request_authed<MyCosmetics>(*st.api, "GET", "/me/cosmetics");
}

Result<MyCosmetics> cosmetics_equip(AppState& st, std::map<std::string, std::string> equipped) {
    // The PUT replaces the whole set, so the current set is read first; if that read fails,
    // nothing is sent. For example, worn {hat: a, cape: b} and wanted {hat: c} send {cape: null,
    // hat: c}.
    auto current = TRY(api::request_authed<MyCosmetics>(*st.api, "GET", "/me/cosmetics"));
    // The whole new set: slots worn now and not wanted are emptied with null.
    std::map<std::string, json::Value> wanted;
    for (const auto& [slot, id] : current.equipped)
        if (!equipped.contains(slot)) wanted.emplace(slot, nullptr);
    for (auto& [slot, id] : equipped) wanted.insert_or_assign(slot, std::move(id));
    json::Value body = json::Value::object();
    body["equipped"] = json::to_value(wanted);
    return api::request_authed<MyCosmetics>(*st.api, "PUT", "/me/cosmetics/equipped", {},
                                            api::RequestBody::Json(std::move(body)));
}

}  // namespace qelm::commands::content
