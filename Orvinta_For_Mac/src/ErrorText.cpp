/*
 * Turns a caught exception into one of two strings: a localised message to show, or a compact
 * context-and-code line for diagnostics. Both functions rethrow the pointer to find the type, and
 * both end in a catch-all, so an unknown type gives a general result.
 */
#include "Orvinta_For_Mac/ErrorText.hpp"

#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/Connection/VPNModeSwitchError.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "platform/PlatformError.hpp"

namespace orvinta {

std::string errorText(const std::exception_ptr& error) {
    if (const std::optional<APIProblem> problem = problemIn(error)) return problem->errorDescription();
    std::optional<std::string> code;
    // Rethrowing a null pointer is undefined, so a null error skips the block and gets the general
    // message.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const PersonalVPNError& failure) {
            return failure.errorDescription();
        } catch (const VPNModeSwitchError& failure) {
            // This value has its own message; the other values share one problem code.
            if (failure.value() == VPNModeSwitchError::changedConnection) {
                return L10n::text("当前连接已变化，请重新选择。");
            }
            code = "tunnel_stop_pending";
        } catch (const platform::PlatformError& failure) {
            code = failure.info(TunnelProviderError::problemCodeKey);
        } catch (...) {
        }
    }
    // Else the table's general message.
    return APIProblem::local(code.value_or("")).errorDescription();
}

std::optional<std::string> diagnosticText(std::string_view context, const std::exception_ptr& error) {
    // A cancellation is no failure to record, so it gives no text, and neither does a null error.
    if (!error || isCancellation(error)) return std::nullopt;
    std::string domain = "unknown";
    std::int64_t code = 0;
    try {
        std::rethrow_exception(error);
    } catch (const APIProblem& problem) {
        // The problem's code stands in for domain and number: context "connect" with code
        // "lease_expired" gives "connect:lease_expired".
        return std::string(context) + ":" + problem.code;
    } catch (const platform::PlatformError& failure) {
        domain = failure.domain();
        code = failure.code();
    } catch (const URLError& failure) {
        domain = "NSURLErrorDomain";
        code = static_cast<std::int64_t>(failure.code());
    } catch (const VPNModeSwitchError& failure) {
        domain = "VPNModeSwitchError";
        code = static_cast<std::int64_t>(failure.value());
    } catch (const PersonalVPNError& failure) {
        domain = "PersonalVPNError";
        code = static_cast<std::int64_t>(failure.kind());
    } catch (...) {
    }
    // A type caught by none of the named handlers keeps the starting values, as in
    // "connect:unknown:0".
    return std::string(context) + ":" + domain + ":" + std::to_string(code);
}

}  // namespace orvinta
