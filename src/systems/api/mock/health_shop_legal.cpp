/*
 * Serves fixed answers for the health, shop and legal routes. Health and checkout are constants,
 * while the catalog, payment methods and legal documents are copied out of the fixtures document,
 * with a missing entry becoming null.
 */
#include "systems/api/mock/routes.hpp"

namespace qelm::api::mock {
namespace {

// Returns a copy of the fixture, or JSON null when the key is absent, so those routes answer 200
// with a null body rather than 404.
json::Value fixture(std::string_view key) {
    const json::Value* v = json::find(fixtures(), key);
    return v ? *v : json::Value(nullptr);
}

}  // namespace

MockOutcome get_health(MockState&, const RouteRequest&) {
    json::Value v = json::Value::object();
    v["status"] = "ok";
    v["database"] = "ok";
    v["redis"] = "ok";
    v["version"] = "mock";
    return MockReply::Json(200, std::move(v));
}

MockOutcome get_shop_catalog(MockState&, const RouteRequest&) { return MockReply::Json(200, fixture("shop_catalog")); }

MockOutcome get_shop_payment_methods(MockState&, const RouteRequest&) {
    return MockReply::Json(200, fixture("payment_methods"));
}

MockOutcome post_shop_checkout(MockState&, const RouteRequest&) {
    return std::unexpected(error(503, "payments_coming_soon", "Payments are coming soon."));
}

// The document kind comes from the path. Fixture fields are renamed on the way out, published_at
// to effective_at and body_markdown to content_md, and any missing field is null.
MockOutcome get_legal_current(MockState&, const RouteRequest& req) {
    const json::Value* legal = json::find(fixtures(), "legal");
    const json::Value* doc = legal && legal->is_object() ? json::find(*legal, req.params.at(0)) : nullptr;
    if (!doc) return std::unexpected(error(404, "not_found"));
    auto copy = [&](std::string_view key) {
        const json::Value* v = json::find(*doc, key);
        return v ? *v : json::Value(nullptr);
    };
    json::Value out = json::Value::object();
    out["kind"] = copy("kind");
    out["version"] = copy("version");
    out["effective_at"] = copy("published_at");
    out["content_md"] = copy("body_markdown");
    return MockReply::Json(200, std::move(out));
}

}  // namespace qelm::api::mock
