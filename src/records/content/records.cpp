/*
 * Builds one JSON description per content record and binds each record's static codec to it, so
 * reading and writing both follow the same member list in declared order. `req` members must be
 * present, `opt` members may be missing or null, and `def` members carry their own default.
 * Members written through `sorted_or_null` have their free-form JSON values re-emitted with sorted
 * keys. `OwnedIds` is read by a hand-written function instead of a description, and `MyCosmetics`
 * reads its owned list through that reader. Each description must come before the codec definition
 * that uses it.
 */
#include "records/content/records.hpp"

namespace qelm::content {
namespace {

using json::Value;
using json::def;
using json::opt;
using json::req;

// Free-form values are written with their keys sorted.
Value sorted_or_null(const std::optional<Value>& v) { return v ? json::sorted(*v) : Value(nullptr); }

// Every content record also reads the positional array form. Texts and lists read with
// `opt` are empty when missing or null.
constexpr json::RecordShape shape(std::string_view name) { return {name, true}; }

}  // namespace

// Only "status" is required, so a reply that carries nothing but a status still reads; the other
// three stay empty.
constexpr auto health = json::describe<Health>(shape("Health"), req("status", &Health::status),
                                               opt("database", &Health::database), opt("redis", &Health::redis),
                                               opt("version", &Health::version));

// The alias lets a reply that names the link "link_url" fill the same `url` member. Only "id" and
// "title" are required.
constexpr auto news_item = json::describe<NewsItem>(
    shape("NewsItem"), req("id", &NewsItem::id), opt("slug", &NewsItem::slug), req("title", &NewsItem::title),
    opt("summary", &NewsItem::summary), opt("body_md", &NewsItem::body_md), opt("image_url", &NewsItem::image_url),
    opt("url", &NewsItem::url).alias("link_url"), opt("tag", &NewsItem::tag),
    opt("published_at", &NewsItem::published_at));

// Every member is required here, so a feed without "cached" or "fetched_at" fails to read as a
// whole rather than reading with zeros.
constexpr auto news_feed = json::describe<NewsFeed>(shape("NewsFeed"), req("items", &NewsFeed::items),
                                                    req("cached", &NewsFeed::cached),
                                                    req("fetched_at", &NewsFeed::fetched_at));

// "since" and "until" are kept as whatever JSON the service sent. `sorted_or_null` makes the
// written form independent of the key order they arrived in, and writes an absent one as null.
constexpr auto qelm_plus_status = json::describe<QelmPlusStatus>(
    shape("QelmPlusStatus"), def("active", &QelmPlusStatus::active),
    opt("since", &QelmPlusStatus::since).written_as(sorted_or_null),
    opt("until", &QelmPlusStatus::until).written_as(sorted_or_null), opt("source", &QelmPlusStatus::source));

constexpr auto entitlements = json::describe<Entitlements>(shape("Entitlements"),
                                                           def("qelm_plus", &Entitlements::qelm_plus),
                                                           opt("owned_cosmetics", &Entitlements::owned_cosmetics));

// Only "id" is required; a slot given just an id keeps the member defaults from the struct, with
// `enabled` starting true.
constexpr auto ad_slot = json::describe<AdSlot>(shape("AdSlot"), req("id", &AdSlot::id),
                                                def("enabled", &AdSlot::enabled), def("width", &AdSlot::width),
                                                def("height", &AdSlot::height));

constexpr auto house_ad = json::describe<HouseAd>(shape("HouseAd"), req("id", &HouseAd::id),
                                                  req("image_url", &HouseAd::image_url),
                                                  req("link_url", &HouseAd::link_url), req("alt", &HouseAd::alt));

// No member of the ads configuration is required.
constexpr auto ads_config = json::describe<AdsConfig>(
    shape("AdsConfig"), def("enabled", &AdsConfig::enabled), opt("slots", &AdsConfig::slots),
    opt("frame_url", &AdsConfig::frame_url), opt("network", &AdsConfig::network),
    opt("network_id", &AdsConfig::network_id),
    def("personalised_requires_consent", &AdsConfig::personalised_requires_consent),
    opt("why_url", &AdsConfig::why_url), opt("house_ads", &AdsConfig::house_ads));

constexpr auto shop_perk = json::describe<ShopPerk>(shape("ShopPerk"), req("id", &ShopPerk::id),
                                                    opt("title", &ShopPerk::title),
                                                    opt("description", &ShopPerk::description),
                                                    opt("icon", &ShopPerk::icon));

constexpr auto shop_subscription = json::describe<ShopSubscription>(
    shape("ShopSubscription"), req("id", &ShopSubscription::id), opt("name", &ShopSubscription::name),
    def("price_monthly_cents", &ShopSubscription::price_monthly_cents),
    def("price_yearly_cents", &ShopSubscription::price_yearly_cents), opt("perks", &ShopSubscription::perks));

// The key "new" maps to `is_new`, since `new` cannot name a C++ member.
constexpr auto shop_product = json::describe<ShopProduct>(
    shape("ShopProduct"), req("id", &ShopProduct::id), opt("kind", &ShopProduct::kind),
    opt("cosmetic_ids", &ShopProduct::cosmetic_ids), opt("name", &ShopProduct::name),
    opt("description", &ShopProduct::description), def("price_cents", &ShopProduct::price_cents),
    def("qelm_plus_only", &ShopProduct::qelm_plus_only),
    def("qelm_plus_discount_pct", &ShopProduct::qelm_plus_discount_pct), def("featured", &ShopProduct::featured),
    opt("preview_key", &ShopProduct::preview_key), opt("rarity", &ShopProduct::rarity),
    def("new", &ShopProduct::is_new));

constexpr auto shop_catalog = json::describe<ShopCatalog>(shape("ShopCatalog"),
                                                          opt("currency", &ShopCatalog::currency),
                                                          opt("subscription", &ShopCatalog::subscription),
                                                          opt("products", &ShopCatalog::products));

constexpr auto payment_method = json::describe<PaymentMethod>(
    shape("PaymentMethod"), req("id", &PaymentMethod::id), opt("name", &PaymentMethod::name),
    def("available", &PaymentMethod::available), opt("note", &PaymentMethod::note));

// "id", "name" and "kind" are required; `render` is free-form JSON, written with sorted keys like
// the plus-status dates.
constexpr auto cosmetic = json::describe<Cosmetic>(
    shape("Cosmetic"), req("id", &Cosmetic::id), req("name", &Cosmetic::name), req("kind", &Cosmetic::kind),
    opt("slot", &Cosmetic::slot), opt("rarity", &Cosmetic::rarity), opt("asset_url", &Cosmetic::asset_url),
    opt("preview_url", &Cosmetic::preview_url), opt("texture_url", &Cosmetic::texture_url),
    opt("emissive_url", &Cosmetic::emissive_url), opt("model_url", &Cosmetic::model_url),
    opt("render", &Cosmetic::render).written_as(sorted_or_null), opt("color", &Cosmetic::color),
    opt("description", &Cosmetic::description));

// `constinit` makes each codec constant-initialized, so code running during other files' static
// initialization never sees a codec that is not yet set up.
constinit const json::Codec<Health> Health::codec = json::codec<health>;
constinit const json::Codec<NewsItem> NewsItem::codec = json::codec<news_item>;
constinit const json::Codec<NewsFeed> NewsFeed::codec = json::codec<news_feed>;
constinit const json::Codec<QelmPlusStatus> QelmPlusStatus::codec = json::codec<qelm_plus_status>;
constinit const json::Codec<Entitlements> Entitlements::codec = json::codec<entitlements>;
constinit const json::Codec<AdSlot> AdSlot::codec = json::codec<ad_slot>;
constinit const json::Codec<HouseAd> HouseAd::codec = json::codec<house_ad>;
constinit const json::Codec<AdsConfig> AdsConfig::codec = json::codec<ads_config>;
constinit const json::Codec<ShopPerk> ShopPerk::codec = json::codec<shop_perk>;
constinit const json::Codec<ShopSubscription> ShopSubscription::codec = json::codec<shop_subscription>;
constinit const json::Codec<ShopProduct> ShopProduct::codec = json::codec<shop_product>;
constinit const json::Codec<ShopCatalog> ShopCatalog::codec = json::codec<shop_catalog>;
constinit const json::Codec<PaymentMethod> PaymentMethod::codec = json::codec<payment_method>;
constinit const json::Codec<Cosmetic> Cosmetic::codec = json::codec<cosmetic>;

namespace {

// Anything but an array fails with a type error naming "a sequence". Inside the array, bad
// elements are skipped rather than failing the read. For example, ["a", {"id": "b"}, {"id": 3}, 5,
// null] gives ["a", "b"].
json::Decoded<OwnedIds> read_owned_ids(const Value& v) {
    if (!v.is_array()) return std::unexpected(json::type_error(v, "a sequence"));
    OwnedIds out;
    for (const Value& e : v) {
        if (e.is_string()) {
            out.ids.push_back(e.get<std::string>());
        } else if (e.is_object()) {
            // `find` yields a pointer, so an object without "id", or one whose "id" is not text,
            // adds nothing.
            const Value* id = json::find(e, "id");
            if (id && id->is_string()) out.ids.push_back(id->get<std::string>());
        }
    }
    // An empty array, or one whose elements were all skipped, yields an empty list.
    return out;
}

}  // namespace

// Only a reader is defined for `OwnedIds`, so it can be read but not written on its own.
constinit const json::Reader<OwnedIds> OwnedIds::codec{read_owned_ids};

// A null owned list is an empty one.
constexpr auto my_cosmetics =
    json::describe<MyCosmetics>(shape("MyCosmetics"),
                                req("owned", &MyCosmetics::owned).read_as<std::optional<OwnedIds>>(),
                                opt("equipped", &MyCosmetics::equipped));
// The owned list is read as an optional `OwnedIds` and turned into the plain string vector through
// `OwnedIds`' moving conversion. Its ids therefore pass through the lenient reader above, with no
// per-element type errors.
constinit const json::Codec<MyCosmetics> MyCosmetics::codec = json::codec<my_cosmetics>;

}  // namespace qelm::content
