#pragma once
// What the service publishes for the player: its health, the news (with an offline copy),
// the advertising configuration, entitlements, the shop and the cosmetics. Each command
// sends its request through the service client and answers one record; nothing is kept
// between calls but the news copy.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "records/content/records.hpp"

namespace qelm {
struct AppState;
}

namespace qelm::commands::content {

using qelm::content::AdsConfig;
using qelm::content::Cosmetic;
using qelm::content::Entitlements;
using qelm::content::Health;
using qelm::content::MyCosmetics;
using qelm::content::NewsFeed;
using qelm::content::PaymentMethod;
using qelm::content::ShopCatalog;

// A 503 answers the "down" record; every other failure is the answer.
Result<Health> api_health(AppState& st);
// A failed fetch answers the cached copy when there is a usable one.
Result<NewsFeed> news_get(AppState& st);
// Never fails: any failure answers ads switched off.
Result<AdsConfig> ads_config(AppState& st);
Result<Entitlements> me_entitlements(AppState& st);

Result<ShopCatalog> shop_catalog(AppState& st);
Result<std::vector<PaymentMethod>> shop_payment_methods(AppState& st);
// Exactly one of `product_id` and `subscription`; the service's answer as it came.
Result<json::Value> shop_checkout(AppState& st, std::optional<std::string> product_id,
                                  std::optional<std::string> subscription, std::string method);

Result<std::vector<Cosmetic>> cosmetics_catalog(AppState& st);
Result<MyCosmetics> cosmetics_mine(AppState& st);
// `equipped` is the whole set wanted: slots equipped now and absent from it are emptied.
Result<MyCosmetics> cosmetics_equip(AppState& st, std::map<std::string, std::string> equipped);

}  // namespace qelm::commands::content
