/*
 * Turns a stored diagnostic or a caught exception into display text: text() chooses by kind, and
 * both failure kinds go through localizedDescription, which rethrows the pointer to learn the
 * error's type.
 */
#include "OrvintaCore/Connection/ConnectionDiagnostic.hpp"

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"
#include "platform/PlatformError.hpp"

namespace orvinta {

std::string localizedDescription(const std::exception_ptr& error) {
    const auto fallback = [] { return APIProblem::local("").errorDescription(); };
    // std::rethrow_exception needs a non-null pointer, so null is answered here.
    if (!error) return fallback();
    try {
        std::rethrow_exception(error);
    } catch (const APIProblem& problem) {
        return problem.errorDescription();
    } catch (const PersonalVPNError& failure) {
        return failure.errorDescription();
    } catch (const platform::PlatformError& failure) {
        return failure.localizedDescription();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return fallback();
    }
}

std::string ConnectionDiagnostic::text() const {
    switch (kind_) {
    case Kind::message: return L10n::text(source_);
    case Kind::failure: return localizedDescription(error_);
    case Kind::cleanupFailure: return L10n::format(cleanupFailureFormat, {localizedDescription(error_)});
    }
    // Reached only when kind_ holds none of the handled values.
    return L10n::text(source_);
}

}  // namespace orvinta
