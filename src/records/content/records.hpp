/*
 * Declares the plain records the content commands fill from the service's JSON, each with a static
 * codec defined alongside the descriptions in records.cpp. The member initializers are what a
 * record holds before anything is read, and they are the values that members read with `def` start
 * from. `Health::down` supplies a ready-made record without asking the service. `OwnedIds` only
 * reads; it exists so `MyCosmetics` can collect ids from a list that mixes texts and objects.
 */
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

    // Status "down" with every component and version left empty.
    static Health down() { return {"down", {}, {}, {}}; }
    static const json::Codec<Health> codec;
};

struct NewsItem {
    std::string id;
    std::optional<std::string> slug;
    std::string title;
    std::string summary;
    std::string body_md;
    std::optional<std::string> image_url;
    // When the value arrives under "link_url", it is stored here all the same.
    std::optional<std::string> url;  // also read from "link_url"
    std::optional<std::string> tag;
    std::optional<std::string> published_at;

    static const json::Codec<NewsItem> codec;
};

struct NewsFeed {
    std::vector<NewsItem> items;
    bool cached = false;
    std::uint64_t fetched_at = 0;

    static const json::Codec<NewsFeed> codec;
};

struct QelmPlusStatus {
    bool active = false;
    // Raw JSON of any type; no date format is checked.
    std::optional<json::Value> since;
    std::optional<json::Value> until;
    std::optional<std::string> source;

    static const json::Codec<QelmPlusStatus> codec;
};

struct Entitlements {
    QelmPlusStatus qelm_plus;
    std::vector<std::string> owned_cosmetics;

    static const json::Codec<Entitlements> codec;
};

struct AdSlot {
    std::string id;
    // Defaults to true, so a slot that names only its id counts as enabled.
    bool enabled = true;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    static const json::Codec<AdSlot> codec;
};

struct HouseAd {
    std::string id;
    std::string image_url;
    std::string link_url;
    std::string alt;

    static const json::Codec<HouseAd> codec;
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

    static const json::Codec<AdsConfig> codec;
};

struct ShopPerk {
    std::string id;
    std::string title;
    std::string description;
    std::string icon;

    static const json::Codec<ShopPerk> codec;
};

struct ShopSubscription {
    std::string id;
    std::string name;
    // Prices are whole cents as signed 64-bit numbers; no range or sign is checked here.
    std::int64_t price_monthly_cents = 0;
    std::int64_t price_yearly_cents = 0;
    std::vector<ShopPerk> perks;

    static const json::Codec<ShopSubscription> codec;
};

struct ShopProduct {
    std::string id;
    std::string kind;
    std::vector<std::string> cosmetic_ids;
    std::string name;
    std::string description;
    std::int64_t price_cents = 0;
    bool qelm_plus_only = false;
    // A whole-number percentage, stored as given; no bound such as 0 to 100 is enforced here.
    std::int64_t qelm_plus_discount_pct = 0;
    bool featured = false;
    std::optional<std::string> preview_key;
    std::string rarity;
    bool is_new = false;  // "new"

    static const json::Codec<ShopProduct> codec;
};

struct ShopCatalog {
    std::string currency;
    // Absent when the catalog carries no subscription; written as null then.
    std::optional<ShopSubscription> subscription;
    std::vector<ShopProduct> products;

    static const json::Codec<ShopCatalog> codec;
};

struct PaymentMethod {
    std::string id;
    std::string name;
    bool available = false;
    std::optional<std::string> note;

    static const json::Codec<PaymentMethod> codec;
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
    // Kept as the raw JSON the service sent, then written with sorted keys.
    std::optional<json::Value> render;
    std::optional<std::string> color;
    std::string description;

    static const json::Codec<Cosmetic> codec;
};

// The ids of a player's owned list: texts as they are, objects by a text "id", the rest
// skipped.
struct OwnedIds {
    std::vector<std::string> ids;
    // A `Reader` rather than a `Codec`: only the reading direction exists.
    static const json::Reader<OwnedIds> codec;
    // Only callable on an rvalue. It moves the ids out, so a freshly read `OwnedIds` becomes a
    // plain vector without copying its strings.
    operator std::vector<std::string>() && { return std::move(ids); }
};

struct MyCosmetics {
    std::vector<std::string> owned;
    std::map<std::string, std::string> equipped;  // slot -> id, in byte order of the slot

    static const json::Codec<MyCosmetics> codec;
};

}  // namespace qelm::content
