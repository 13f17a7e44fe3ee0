/*
 * Checks a credential answer and the session that credentials belong to, reporting each failure by
 * exception.
 */
#include "OrvintaCore/Tunnel/ProviderCredentials.hpp"

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {

void ProviderCredentials::checkAnswer(std::string_view answer) {
    const JSONDocument document = JSONDocument::parse(answer);
    const JSONReader root = document.reader();
    if (root.type() == JSONReader::Type::object) {
        const auto ok = root.member("ok");
        // Only a JSON boolean true counts; a missing "ok", the number 1 or the string "true" is
        // refused.
        if (ok && ok->type() == JSONReader::Type::boolean && ok->boolean()) return;
    }
    throw APIProblem::local("credential_scope_invalid");
}

// No running session is a different error from a session with another id.
void ProviderCredentials::checkScope(const std::optional<std::string>& runningSessionID) const {
    if (!runningSessionID) throw APIProblem::local("tunnel_unavailable");
    if (sessionID != *runningSessionID) throw APIProblem::local("credential_scope_invalid");
}

}  // namespace orvinta
