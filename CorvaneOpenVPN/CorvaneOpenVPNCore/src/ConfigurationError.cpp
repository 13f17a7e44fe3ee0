/*
 * Builds the text of a configuration error once, at construction, from the case name plus the
 * option or the underlying error where the case carries one.
 */
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"

namespace corvane::OpenVPN {
namespace {

const char* caseName(ConfigurationError::Case kind) {
    switch (kind) {
    case ConfigurationError::Case::malformed: return "malformed";
    case ConfigurationError::Case::missingConfiguration: return "missingConfiguration";
    case ConfigurationError::Case::unsupportedConfiguration: return "unsupportedConfiguration";
    case ConfigurationError::Case::unableToDecrypt: return "unableToDecrypt";
    case ConfigurationError::Case::encryptionPassphrase: return "encryptionPassphrase";
    case ConfigurationError::Case::continuationPushReply: return "continuationPushReply";
    }
    return "unknown";
}

}  // namespace

// The switch reads the members, not the parameters, because option and error have already been
// moved from. An example text is "malformed(option: ping)".
ConfigurationError::ConfigurationError(Case kind, std::string option, std::exception_ptr error)
    : kind_(kind), option_(std::move(option)), error_(std::move(error)), text_(caseName(kind)) {
    switch (kind_) {
    case Case::malformed:
    case Case::missingConfiguration:
    case Case::unsupportedConfiguration: text_ += "(option: " + option_ + ")"; break;
    case Case::unableToDecrypt:
        // Rethrowing is the way to reach the message inside an exception_ptr. A null pointer, or
        // an exception not derived from std::exception, leaves just the case name.
        try {
            if (error_) std::rethrow_exception(error_);
        } catch (const std::exception& underlying) {
            text_ += std::string("(error: ") + underlying.what() + ")";
        } catch (...) {
        }
        break;
    default: break;
    }
}

}  // namespace corvane::OpenVPN
