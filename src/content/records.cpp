/*
 * Decodes and encodes the service's records as JSON: health, news, Qelm Plus and entitlements,
 * ads, the shop, payment methods and cosmetics. Each from_json hands json::fields a list of
 * required (req), optional (opt) and defaulted (def) fields, and TRY returns the first failure.
 * Each to_json writes every field back, with absent optionals as JSON null. Texts and lists that
 * may be missing or null are first read into optional holders and then made empty, so the records
 * carry "" and [] instead of absent values. OwnedIds takes owned ids given either as plain strings
 * or as objects with an id.
 */
#include "content/records.hpp"

namespace qelm::content {
namespace {

using json::Value;

// A text that is the empty text when missing or null.
struct Text {
    std::optional<std::string> v;
    // Rvalue-qualified, so the held text is moved out rather than copied.
    std::string get() && { return std::move(v).value_or(std::string()); }
};
// A list that is empty when missing or null.
template <class T>
std::vector<T> list(std::optional<std::vector<T>>&& v) {
    return std::move(v).value_or(std::vector<T>{});
}

// Free-form values such as render, since and until are written through json::sorted; a missing one
// becomes null.
Value any_or_null(const std::optional<Value>& v) { return v ? json::sorted(*v) : Value(nullptr); }

template <class T>
Value list_value(const std::vector<T>& items) {
    Value out = Value::array();
    for (const auto& e : items) {
        // Elements that are records are written with their own to_json; plain values such as
        // strings are pushed as they are.
        if constexpr (requires { e.to_json(); }) out.push_back(e.to_json());
        else out.push_back(e);
    }
    return out;
}

// Every record goes through this helper, so the shapes differ only in their name.
constexpr json::RecordShape shape(std::string_view name) { return {name, true}; }

}  // namespace

json::Decoded<Health> Health::from_json(const Value& v) {
    Health h;
    // Only status is required; a health answer without database, redis or version still decodes.
    TRY(json::fields(v, shape("Health"),
                     {json::req("status", h.status), json::opt("database", h.database), json::opt("redis", h.redis),
                      json::opt("version", h.version)}));
    return h;
}

Value Health::to_json() const {
    Value o = Value::object();
    o["status"] = status;
    o["database"] = json::optional_value(database);
    o["redis"] = json::optional_value(redis);
    o["version"] = json::optional_value(version);
    return o;
}

json::Decoded<NewsItem> NewsItem::from_json(const Value& v) {
    NewsItem n;
    Text summary, body_md;
    // The alias lets an item that names its link link_url fill url.
    TRY(json::fields(json::with_aliases(v, {{"link_url", "url"}}), shape("NewsItem"),
                     {json::req("id", n.id), json::opt("slug", n.slug), json::req("title", n.title),
                      json::opt("summary", summary.v), json::opt("body_md", body_md.v),
                      json::opt("image_url", n.image_url), json::opt("url", n.url), json::opt("tag", n.tag),
                      json::opt("published_at", n.published_at)}));
    // A missing or null summary or body becomes "", so to_json writes them as strings, never null.
    n.summary = std::move(summary).get();
    n.body_md = std::move(body_md).get();
    return n;
}

Value NewsItem::to_json() const {
    Value o = Value::object();
    o["id"] = id;
    o["slug"] = json::optional_value(slug);
    o["title"] = title;
    o["summary"] = summary;
    o["body_md"] = body_md;
    o["image_url"] = json::optional_value(image_url);
    o["url"] = json::optional_value(url);
    o["tag"] = json::optional_value(tag);
    o["published_at"] = json::optional_value(published_at);
    return o;
}

json::Decoded<NewsFeed> NewsFeed::from_json(const Value& v) {
    NewsFeed f;
    // All three fields are required, so a cache file lacking cached or fetched_at does not decode
    // and is treated as no cache.
    TRY(json::fields(v, shape("NewsFeed"),
                     {json::req("items", f.items), json::req("cached", f.cached),
                      json::req("fetched_at", f.fetched_at)}));
    return f;
}

Value NewsFeed::to_json() const {
    Value o = Value::object();
    o["items"] = list_value(items);
    o["cached"] = cached;
    o["fetched_at"] = fetched_at;
    return o;
}

json::Decoded<QelmPlusStatus> QelmPlusStatus::from_json(const Value& v) {
    QelmPlusStatus s;
    TRY(json::fields(v, shape("QelmPlusStatus"),
                     {json::def("active", s.active), json::opt("since", s.since), json::opt("until", s.until),
                      json::opt("source", s.source)}));
    return s;
}

Value QelmPlusStatus::to_json() const {
    Value o = Value::object();
    o["active"] = active;
    o["since"] = any_or_null(since);
    o["until"] = any_or_null(until);
    o["source"] = json::optional_value(source);
    return o;
}

json::Decoded<Entitlements> Entitlements::from_json(const Value& v) {
    Entitlements e;
    std::optional<std::vector<std::string>> owned;
    TRY(json::fields(v, shape("Entitlements"),
                     {json::def("qelm_plus", e.qelm_plus), json::opt("owned_cosmetics", owned)}));
    // A missing or null owned_cosmetics list becomes an empty list.
    e.owned_cosmetics = list(std::move(owned));
    return e;
}

Value Entitlements::to_json() const {
    Value o = Value::object();
    // The nested status is written in full through its own to_json.
    o["qelm_plus"] = qelm_plus.to_json();
    o["owned_cosmetics"] = list_value(owned_cosmetics);
    return o;
}

json::Decoded<AdSlot> AdSlot::from_json(const Value& v) {
    AdSlot s;
    TRY(json::fields(v, shape("AdSlot"),
                     {json::req("id", s.id), json::def("enabled", s.enabled), json::def("width", s.width),
                      json::def("height", s.height)}));
    return s;
}

Value AdSlot::to_json() const {
    Value o = Value::object();
    o["id"] = id;
    o["enabled"] = enabled;
    o["width"] = width;
    o["height"] = height;
    return o;
}

json::Decoded<HouseAd> HouseAd::from_json(const Value& v) {
    HouseAd h;
    // All four fields are required, so a house ad missing any of them does not decode.
    TRY(json::fields(v, shape("HouseAd"),
                     {json::req("id", h.id), json::req("image_url", h.image_url), json::req("link_url", h.link_url),
                      json::req("alt", h.alt)}));
    return h;
}

Value HouseAd::to_json() const {
    Value o = Value::object();
    o["id"] = id;
    o["image_url"] = image_url;
    o["link_url"] = link_url;
    o["alt"] = alt;
    return o;
}

json::Decoded<AdsConfig> AdsConfig::from_json(const Value& v) {
    AdsConfig c;
    std::optional<std::vector<AdSlot>> slots;
    std::optional<std::vector<HouseAd>> house_ads;
    TRY(json::fields(v, shape("AdsConfig"),
                     {json::def("enabled", c.enabled), json::opt("slots", slots), json::opt("frame_url", c.frame_url),
                      json::opt("network", c.network), json::opt("network_id", c.network_id),
                      json::def("personalised_requires_consent", c.personalised_requires_consent),
                      json::opt("why_url", c.why_url), json::opt("house_ads", house_ads)}));
    // Absent or null slots and house_ads become empty lists, and to_json then writes them as [].
    c.slots = list(std::move(slots));
    c.house_ads = list(std::move(house_ads));
    return c;
}

Value AdsConfig::to_json() const {
    Value o = Value::object();
    o["enabled"] = enabled;
    o["slots"] = list_value(slots);
    o["frame_url"] = json::optional_value(frame_url);
    o["network"] = json::optional_value(network);
    o["network_id"] = json::optional_value(network_id);
    o["personalised_requires_consent"] = personalised_requires_consent;
    o["why_url"] = json::optional_value(why_url);
    o["house_ads"] = list_value(house_ads);
    return o;
}

json::Decoded<ShopPerk> ShopPerk::from_json(const Value& v) {
    ShopPerk p;
    Text title, description, icon;
    TRY(json::fields(v, shape("ShopPerk"),
                     {json::req("id", p.id), json::opt("title", title.v), json::opt("description", description.v),
                      json::opt("icon", icon.v)}));
    p.title = std::move(title).get();
    p.description = std::move(description).get();
    p.icon = std::move(icon).get();
    return p;
}

Value ShopPerk::to_json() const {
    Value o = Value::object();
    o["id"] = id;
    o["title"] = title;
    o["description"] = description;
    o["icon"] = icon;
    return o;
}

json::Decoded<ShopSubscription> ShopSubscription::from_json(const Value& v) {
    ShopSubscription s;
    Text name;
    std::optional<std::vector<ShopPerk>> perks;
    TRY(json::fields(v, shape("ShopSubscription"),
                     {json::req("id", s.id), json::opt("name", name.v),
                      json::def("price_monthly_cents", s.price_monthly_cents),
                      json::def("price_yearly_cents", s.price_yearly_cents), json::opt("perks", perks)}));
    s.name = std::move(name).get();
    s.perks = list(std::move(perks));
    return s;
}

Value ShopSubscription::to_json() const {
    Value o = Value::object();
    o["id"] = id;
    o["name"] = name;
    o["price_monthly_cents"] = price_monthly_cents;
    o["price_yearly_cents"] = price_yearly_cents;
    o["perks"] = list_value(perks);
    return o;
}

json::Decoded<ShopProduct> ShopProduct::from_json(const Value& v) {
    ShopProduct p;
    Text kind, name, description, rarity;
    std::optional<std::vector<std::string>> cosmetic_ids;
    TRY(json::fields(v, shape("ShopProduct"),
                     {json::req("id", p.id), json::opt("kind", kind.v), json::opt("cosmetic_ids", cosmetic_ids),
                      json::opt("name", name.v), json::opt("description", description.v),
                      json::def("price_cents", p.price_cents), json::def("qelm_plus_only", p.qelm_plus_only),
                      json::def("qelm_plus_discount_pct", p.qelm_plus_discount_pct),
                      json::def("featured", p.featured), json::opt("preview_key", p.preview_key),
                      json::opt("rarity", rarity.v), json::def("new", p.is_new)}));
    p.kind = std::move(kind).get();
    p.cosmetic_ids = list(std::move(cosmetic_ids));
    p.name = std::move(name).get();
    p.description = std::move(description).get();
    p.rarity = std::move(rarity).get();
    return p;
}

Value ShopProduct::to_json() const {
    Value o = Value::object();
    o["id"] = id;
    o["kind"] = kind;
    o["cosmetic_ids"] = list_value(cosmetic_ids);
    o["name"] = name;
    o["description"] = description;
    o["price_cents"] = price_cents;
    o["qelm_plus_only"] = qelm_plus_only;
    o["qelm_plus_discount_pct"] = qelm_plus_discount_pct;
    o["featured"] = featured;
    o["preview_key"] = json::optional_value(preview_key);
    o["rarity"] = rarity;
    o["new"] = is_new;
    return o;
}

json::Decoded<ShopCatalog> ShopCatalog::from_json(const Value& v) {
    ShopCatalog c;
    Text currency;
    std::optional<std::vector<ShopProduct>> products;
    TRY(json::fields(v, shape("ShopCatalog"),
                     {json::opt("currency", currency.v), json::opt("subscription", c.subscription),
                      json::opt("products", products)}));
    c.currency = std::move(currency).get();
    c.products = list(std::move(products));
    return c;
}

Value ShopCatalog::to_json() const {
    Value o = Value::object();
    o["currency"] = currency;
    o["subscription"] = json::optional_value(subscription);
    o["products"] = list_value(products);
    return o;
}

json::Decoded<PaymentMethod> PaymentMethod::from_json(const Value& v) {
    PaymentMethod m;
    Text name;
    TRY(json::fields(v, shape("PaymentMethod"),
                     {json::req("id", m.id), json::opt("name", name.v), json::def("available", m.available),
                      json::opt("note", m.note)}));
    m.name = std::move(name).get();
    return m;
}

Value PaymentMethod::to_json() const {
    Value o = Value::object();
    o["id"] = id;
    o["name"] = name;
    o["available"] = available;
    o["note"] = json::optional_value(note);
    return o;
}

json::Decoded<Cosmetic> Cosmetic::from_json(const Value& v) {
    Cosmetic c;
    Text slot, rarity, description;
    TRY(json::fields(v, shape("Cosmetic"),
                     {json::req("id", c.id), json::req("name", c.name), json::req("kind", c.kind),
                      json::opt("slot", slot.v), json::opt("rarity", rarity.v), json::opt("asset_url", c.asset_url),
                      json::opt("preview_url", c.preview_url), json::opt("texture_url", c.texture_url),
                      json::opt("emissive_url", c.emissive_url), json::opt("model_url", c.model_url),
                      json::opt("render", c.render), json::opt("color", c.color),
                      json::opt("description", description.v)}));
    c.slot = std::move(slot).get();
    c.rarity = std::move(rarity).get();
    c.description = std::move(description).get();
    return c;
}

Value Cosmetic::to_json() const {
    Value o = Value::object();
    o["id"] = id;
    o["name"] = name;
    o["kind"] = kind;
    o["slot"] = slot;
    o["rarity"] = rarity;
    o["asset_url"] = json::optional_value(asset_url);
    o["preview_url"] = json::optional_value(preview_url);
    o["texture_url"] = json::optional_value(texture_url);
    o["emissive_url"] = json::optional_value(emissive_url);
    o["model_url"] = json::optional_value(model_url);
    // render is free-form JSON, written through any_or_null.
    o["render"] = any_or_null(render);
    o["color"] = json::optional_value(color);
    o["description"] = description;
    return o;
}

json::Decoded<OwnedIds> OwnedIds::from_json(const Value& v) {
    // A non-array fails as a type error that expects a sequence.
    if (!v.is_array()) return std::unexpected(json::type_error(v, "a sequence"));
    OwnedIds out;
    for (const Value& e : v) {
        // Elements that are neither strings nor objects with a string id are skipped silently. For
        // example, ["a", {"id":"b"}, 3, {"id":7}] gives ["a", "b"].
        if (e.is_string()) {
            out.ids.push_back(e.get<std::string>());
        } else if (e.is_object()) {
            const Value* id = json::find(e, "id");
            if (id && id->is_string()) out.ids.push_back(id->get<std::string>());
        }
    }
    return out;
}

json::Decoded<MyCosmetics> MyCosmetics::from_json(const Value& v) {
    MyCosmetics m;
    std::optional<OwnedIds> owned;
    std::optional<std::map<std::string, std::string>> equipped;
    // owned is required even though it is held in an optional; equipped maps slot to cosmetic id
    // and may be left out.
    TRY(json::fields(v, shape("MyCosmetics"), {json::req("owned", owned), json::opt("equipped", equipped)}));
    if (owned) m.owned = std::move(owned->ids);
    if (equipped) m.equipped = std::move(*equipped);
    return m;
}

Value MyCosmetics::to_json() const {
    Value o = Value::object();
    // Owned ids are always written as plain strings, whichever form they were read in.
    o["owned"] = list_value(owned);
    Value eq = Value::object();
    // equipped is written in the map's key order.
    for (const auto& [slot, id] : equipped) eq[slot] = id;
    o["equipped"] = std::move(eq);
    return o;
}

}  // namespace qelm::content
