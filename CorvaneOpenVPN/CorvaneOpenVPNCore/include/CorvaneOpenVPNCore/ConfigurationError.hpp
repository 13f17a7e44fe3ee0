/*
 * Carries a parse failure as a single exception type whose case tells the callers apart what went
 * wrong. Static factories are the way to create one, and each fills only the details its case
 * uses, leaving the option empty or the exception pointer null. A handler catches by type, then
 * reads kind() before relying on the other accessors.
 */
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace corvane::OpenVPN {

// The one error of the profile parser. The option text is its only detail.
class ConfigurationError : public std::exception {
public:
    enum class Case {
        malformed,
        missingConfiguration,
        unsupportedConfiguration,
        unableToDecrypt,
        encryptionPassphrase,
        continuationPushReply,
    };

    static ConfigurationError malformed(std::string option) { return {Case::malformed, std::move(option), nullptr}; }
    static ConfigurationError missingConfiguration(std::string option) {
        return {Case::missingConfiguration, std::move(option), nullptr};
    }
    static ConfigurationError unsupportedConfiguration(std::string option) {
        return {Case::unsupportedConfiguration, std::move(option), nullptr};
    }
    // The option stays empty here, so two of these errors compare equal even when their causes
    // differ.
    static ConfigurationError unableToDecrypt(std::exception_ptr error) {
        return {Case::unableToDecrypt, {}, std::move(error)};
    }
    static ConfigurationError encryptionPassphrase() { return {Case::encryptionPassphrase, {}, nullptr}; }
    static ConfigurationError continuationPushReply() { return {Case::continuationPushReply, {}, nullptr}; }

    Case kind() const { return kind_; }
    const std::string& option() const { return option_; }
    // The decryption's error of unableToDecrypt.
    const std::exception_ptr& underlyingError() const { return error_; }

    const char* what() const noexcept override { return text_.c_str(); }

    // Same case and option (underlying errors are not compared).
    bool operator==(const ConfigurationError& other) const { return kind_ == other.kind_ && option_ == other.option_; }

private:
    // Not explicit, because the factories return braced lists that convert through it.
    ConfigurationError(Case kind, std::string option, std::exception_ptr error);

    Case kind_;
    std::string option_;
    std::exception_ptr error_;
    // Kept as a member so that the pointer from what() stays valid while this object lives
    // unmodified.
    std::string text_;
};

}  // namespace corvane::OpenVPN
