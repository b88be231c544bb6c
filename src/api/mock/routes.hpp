#pragma once
// The route handlers of the mock service. Adding a route: declare its handler here, write
// it beside the others of its area, and add one line to the table in router.cpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/mock/mock.hpp"

namespace qelm::api::mock {

// What a handler sees of one request.
struct RouteRequest {
    std::string_view method;
    std::vector<std::string> segments;  // the path between slashes, empty ones kept
    std::string query;                  // the text after the first "?", or empty
    json::Value doc;                    // a JSON body, or null
    const RequestBody& body;
    const Headers& headers;
    const std::optional<std::string>& bearer;
    std::vector<std::string> params;  // the segments the route's {name} parts matched, in order

    // A member of the request document: its text, or empty when missing or not a text.
    std::string text(std::string_view member) const;
    // True only when the member is JSON true.
    bool yes(std::string_view member) const;
};

using Handler = MockOutcome (*)(MockState&, const RouteRequest&);

// Health, shop and legal documents.
MockOutcome get_health(MockState&, const RouteRequest&);
MockOutcome get_shop_catalog(MockState&, const RouteRequest&);
MockOutcome get_shop_payment_methods(MockState&, const RouteRequest&);
MockOutcome post_shop_checkout(MockState&, const RouteRequest&);
MockOutcome get_legal_current(MockState&, const RouteRequest&);

}  // namespace qelm::api::mock
