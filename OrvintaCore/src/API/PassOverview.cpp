/*
 * Splits a list of passes into the current one, the available ones and the history.
 */
#include "OrvintaCore/API/PassOverview.hpp"

namespace orvinta {

PassCollection::PassCollection(const std::vector<Pass>& passes, const std::optional<Entitlement>& entitlement) {
    if (entitlement) {
        for (const auto& pass : passes) {
            // A non-empty pass_id decides alone; without one the pass's entitlement_id is
            // compared. The first match wins.
            const bool matches = entitlement->pass_id && !entitlement->pass_id->empty()
                                     ? pass.id == *entitlement->pass_id
                                     : pass.entitlement_id && *pass.entitlement_id == entitlement->id;
            if (matches) {
                current_ = pass;
                break;
            }
        }
    }
    for (const auto& pass : passes) {
        // Compares by ID, so a second entry with the current pass's ID lands in neither list.
        if (current_ && pass.id == current_->id) continue;
        (pass.status == "available" ? available_ : history_).push_back(pass);
    }
}

}  // namespace orvinta
