#include <openssl/sha.h>

#include <cstdio>

#include "Backend.hpp"

namespace orvinta::tools::backend {
namespace {

std::string sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out;
    char hex[3];
    for (unsigned char b : digest) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

std::string requiredQuery(Call& call, const char* name) {
    auto value = call.request.queryValue(name);
    if (!value || value->empty()) throw Failure{400, "invalid_request"};
    return *value;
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
        for (const auto& region : call.state.regions) {
            if (region["code"] != regionCode || region["available"] != true) continue;
            for (int i = 1; i <= 3; ++i) {
                candidates.push_back({{"node_id", "node_" + regionCode + "_" + std::to_string(i)},
                                      {"region_code", regionCode},
                                      {"protocols", region["available_protocols"]},
                                      {"load_band", i == 1 ? "low" : "medium"},
                                      {"probe_endpoint", "127.0.0.1:" + std::to_string(40000 + i)}});
            }
        }
        return page(call, candidates);
    });

    router.add("GET", "/v1/return-services", [](Call& call) {
        call.session();
        std::vector<json> services;
        const auto wanted = call.request.queryValue("service_id");
        for (const auto& service : call.state.returnServices) {
            if (!wanted || service["service_id"] == *wanted) services.push_back(service);
        }
        return page(call, services);
    });

    router.add("GET", "/v1/routing-policy/countries", [](Call& call) {
        call.session();
        return ok({{"environment", "local"}, {"items", {{{"country_code", "CN"}}, {{"country_code", "JP"}}}}});
    });

    router.add("GET", "/v1/routing-policy/country", [](Call& call) {
        call.session();
        const auto country = requiredQuery(call, "country");
        return ok({{"environment", "local"},
                   {"version", 1},
                   {"policy_sha256", sha256Hex("policy:" + country)},
                   {"enabled", true},
                   {"direct_country_code", country}});
    });

    // The snapshot is not signed with a real key: it only has the right shape.
    router.add("GET", "/v1/routing-policy/country/snapshot", [](Call& call) {
        call.session();
        const auto country = requiredQuery(call, "country");
        const std::string payload = "local-policy:" + country;
        return ok({{"key_id", "local-test"}, {"payload", payload}, {"sha256", sha256Hex(payload)}, {"signature", "unsigned"}});
    });
}

}  // namespace orvinta::tools::backend
