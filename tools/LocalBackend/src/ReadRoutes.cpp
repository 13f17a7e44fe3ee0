/*
 * Registers the read-only GET routes of the local backend on a router. Each handler calls
 * call.session() before it reads the query, then builds its answer from call.state and returns it
 * through page() for lists or ok() for single documents. The two single-country policy routes
 * share one lookup, so they resolve a country in the same way. Failures leave the helpers as a
 * thrown Failure holding a status and an error code.
 */
#include <utility>

#include "Backend.hpp"

namespace orvinta::tools::backend {
namespace {

// A missing parameter and an empty one are treated alike: both throw a 400.
std::string requiredQuery(Call& call, const char* name) {
    auto value = call.request.queryValue(name);
    if (!value || value->empty()) throw Failure{400, "invalid_request"};
    return *value;
}

// The published selection and envelope of the query's country, else the
// backend's own signed one.
const std::pair<json, json>& publishedPolicy(Call& call) {
    // The result is a reference into storage reached through call.state, so use it before that
    // entry is changed or removed.
    const auto country = requiredQuery(call, "country");
    const auto found = call.state.countryPolicies.find(country);
    if (found != call.state.countryPolicies.end()) return found->second;
    if (const auto* own = call.state.signedCountryPolicy(country)) return *own;
    throw Failure{404, "not_found"};
}

}  // namespace

void addReadRoutes(Router& router) {
    router.add("GET", "/v1/regions", [](Call& call) {
        call.session();
        return page(call, call.state.regions);
    });

    router.add("GET", "/v1/node-candidates", [](Call& call) {
        call.session();
        const auto protocol = requiredQuery(call, "protocol");
        const auto regionCode = requiredQuery(call, "region_code");
        std::vector<json> candidates;
        const auto probe = call.state.probeEndpoints.find(regionCode);
        for (const auto& region : call.state.regions) {
            // An unknown or unavailable region yields an empty page, not an error.
            if (region["code"] != regionCode || region["available"] != true) continue;
            for (int i = 1; i <= 3; ++i) {
                candidates.push_back({{"node_id", "node_" + regionCode + "_" + std::to_string(i)},
                                      {"region_code", regionCode},
                                      {"protocols", region["available_protocols"]},
                                      {"load_band", i == 1 ? "low" : "medium"},
                                      {"probe_endpoint", probe != call.state.probeEndpoints.end()
                                                             ? probe->second
                                                             : "127.0.0.1:" + std::to_string(40000 + i)}});
            }
        }
        return page(call, candidates);
    });

    router.add("GET", "/v1/return-services", [](Call& call) {
        call.session();
        std::vector<json> services;
        const auto wanted = call.request.queryValue("service_id");
        for (const auto& service : call.state.returnServices) {
            // Without service_id every service is listed; an unmatched id gives an empty page.
            if (!wanted || service["service_id"] == *wanted) services.push_back(service);
        }
        return page(call, services);
    });

    router.add("GET", "/v1/routing-policy/countries", [](Call& call) {
        call.session();
        json items = json::array();
        // Keying by country keeps one selection per country and lists them in key order.
        std::map<std::string, json> selections;
        for (const auto& country : builtInPolicyCountries()) {
            if (const auto* own = call.state.signedCountryPolicy(country)) selections[country] = own->first;
        }
        // Must run after the loop above, so that a published selection overwrites the built-in
        // one, matching the precedence in publishedPolicy.
        for (const auto& [country, published] : call.state.countryPolicies) selections[country] = published.first;
        for (const auto& [country, selection] : selections) items.push_back(selection);
        return ok({{"environment", "local"}, {"items", items}});
    });

    router.add("GET", "/v1/routing-policy/country", [](Call& call) {
        call.session();
        return ok(publishedPolicy(call).first);
    });

    router.add("GET", "/v1/routing-policy/country/snapshot", [](Call& call) {
        call.session();
        return ok(publishedPolicy(call).second);
    });
}

}  // namespace orvinta::tools::backend
