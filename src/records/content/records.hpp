#pragma once
// The records the content commands read from the service and hand to the page. Every
// record also reads the positional array form; every writer puts the members in declared
// order, absent values as null.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace qelm::content {

struct Health {
    std::string status;
    std::optional<std::string> database;
    std::optional<std::string> redis;
    std::optional<std::string> version;

    static Health down() { return {"down", {}, {}, {}}; }
    static json::Decoded<Health> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct NewsItem {
    std::string id;
    std::optional<std::string> slug;
    std::string title;
    std::string summary;
    std::string body_md;
    std::optional<std::string> image_url;
    std::optional<std::string> url;  // also read from "link_url"
    std::optional<std::string> tag;
    std::optional<std::string> published_at;

    static json::Decoded<NewsItem> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct NewsFeed {
    std::vector<NewsItem> items;
    bool cached = false;
    std::uint64_t fetched_at = 0;

    static json::Decoded<NewsFeed> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct QelmPlusStatus {
    bool active = false;
    std::optional<json::Value> since;
    std::optional<json::Value> until;
    std::optional<std::string> source;

    static json::Decoded<QelmPlusStatus> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct Entitlements {
    QelmPlusStatus qelm_plus;
    std::vector<std::string> owned_cosmetics;

    static json::Decoded<Entitlements> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct AdSlot {
    std::string id;
    bool enabled = true;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    static json::Decoded<AdSlot> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct HouseAd {
    std::string id;
    std::string image_url;
    std::string link_url;
    std::string alt;

    static json::Decoded<HouseAd> from_json(const json::Value& v);
    json::Value to_json() const;
};

// Default-constructed: ads switched off.
struct AdsConfig {
    bool enabled = false;
    std::vector<AdSlot> slots;
    std::optional<std::string> frame_url;
    std::optional<std::string> network;
    std::optional<std::string> network_id;
    bool personalised_requires_consent = false;
    std::optional<std::string> why_url;
    std::vector<HouseAd> house_ads;

    static json::Decoded<AdsConfig> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct ShopPerk {
    std::string id;
    std::string title;
    std::string description;
    std::string icon;

    static json::Decoded<ShopPerk> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct ShopSubscription {
    std::string id;
    std::string name;
    std::int64_t price_monthly_cents = 0;
    std::int64_t price_yearly_cents = 0;
    std::vector<ShopPerk> perks;

    static json::Decoded<ShopSubscription> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct ShopProduct {
    std::string id;
    std::string kind;
    std::vector<std::string> cosmetic_ids;
    std::string name;
    std::string description;
    std::int64_t price_cents = 0;
    bool qelm_plus_only = false;
    std::int64_t qelm_plus_discount_pct = 0;
    bool featured = false;
    std::optional<std::string> preview_key;
    std::string rarity;
    bool is_new = false;  // "new"

    static json::Decoded<ShopProduct> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct ShopCatalog {
    std::string currency;
    std::optional<ShopSubscription> subscription;
    std::vector<ShopProduct> products;

    static json::Decoded<ShopCatalog> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct PaymentMethod {
    std::string id;
    std::string name;
    bool available = false;
    std::optional<std::string> note;

    static json::Decoded<PaymentMethod> from_json(const json::Value& v);
    json::Value to_json() const;
};

struct Cosmetic {
    std::string id;
    std::string name;
    std::string kind;
    std::string slot;
    std::string rarity;
    std::optional<std::string> asset_url;
    std::optional<std::string> preview_url;
    std::optional<std::string> texture_url;
    std::optional<std::string> emissive_url;
    std::optional<std::string> model_url;
    std::optional<json::Value> render;
    std::optional<std::string> color;
    std::string description;

    static json::Decoded<Cosmetic> from_json(const json::Value& v);
    json::Value to_json() const;
};

// The ids of a player's owned list: texts as they are, objects by a text "id", the rest
// skipped.
struct OwnedIds {
    std::vector<std::string> ids;
    static json::Decoded<OwnedIds> from_json(const json::Value& v);
    operator std::vector<std::string>() && { return std::move(ids); }
};

struct MyCosmetics {
    std::vector<std::string> owned;
    std::map<std::string, std::string> equipped;  // slot -> id, in byte order of the slot

    static json::Decoded<MyCosmetics> from_json(const json::Value& v);
    json::Value to_json() const;
};

}  // namespace qelm::content
