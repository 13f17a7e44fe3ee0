/*
 * Each error carries its kind and the one detail that belongs to that kind, while the other
 * optional stays empty. The constructor is private, so a new error comes from one of the two named
 * factories, which keep kind and detail in step. The text is built during construction, so what()
 * only hands out a pointer, valid while the error object lives and is not assigned to.
 */
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace corvane {

enum class SecureRandomError { randomGenerator };
enum class DNSError { failure, timeout };

// The core module's error: a DNS resolver failure or a random generator failure.
class CorvaneCoreError : public std::exception {
public:
    enum class Case { dnsResolver, secureRandom };

    static CorvaneCoreError dnsResolver(DNSError error) { return CorvaneCoreError(Case::dnsResolver, error, {}); }
    static CorvaneCoreError secureRandom(SecureRandomError error) {
        return CorvaneCoreError(Case::secureRandom, {}, error);
    }

    Case kind() const { return kind_; }
    std::optional<DNSError> dnsError() const { return dns_; }
    std::optional<SecureRandomError> secureRandomError() const { return random_; }

    // "dnsResolver(failure)", "dnsResolver(timeout)" or "secureRandom(randomGenerator)".
    const char* what() const noexcept override { return text_.c_str(); }

    // The text is left out because it follows from the fields compared here.
    bool operator==(const CorvaneCoreError& other) const {
        return kind_ == other.kind_ && dns_ == other.dns_ && random_ == other.random_;
    }

private:
    CorvaneCoreError(Case kind, std::optional<DNSError> dns, std::optional<SecureRandomError> random)
        : kind_(kind), dns_(dns), random_(random) {
        if (kind == Case::dnsResolver) {
            // An empty optional compares unequal to timeout.
            text_ = std::string("dnsResolver(") + (dns == DNSError::timeout ? "timeout" : "failure") + ")";
        } else {
            text_ = "secureRandom(randomGenerator)";
        }
    }

    Case kind_;
    std::optional<DNSError> dns_;
    std::optional<SecureRandomError> random_;
    std::string text_;
};

}  // namespace corvane
