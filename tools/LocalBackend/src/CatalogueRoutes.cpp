#include "Backend.hpp"

namespace orvinta::tools::backend {

void addCatalogueRoutes(Router& router) {
    // Fixed wholesale terms: three tiers, larger purchases pay a smaller share.
    router.add("GET", "/v1/wholesale/catalogue", [](Call& call) {
        call.session();
        json tiers = json::array({{{"minimum_minor", "10000"}, {"pay_percent", 90}},
                                  {{"minimum_minor", "50000"}, {"pay_percent", 80}},
                                  {{"minimum_minor", "200000"}, {"pay_percent", 70}}});
        return ok({{"policy", {{"revision", "3"}, {"enabled", true}, {"tiers", tiers}}}, {"payments_available", true}});
    });
}

}  // namespace orvinta::tools::backend
