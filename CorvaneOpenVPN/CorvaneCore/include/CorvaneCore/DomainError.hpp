#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace corvane {

// A platform error object: an error domain and a numeric code, no further
// information. The crypto, TLS and data-path layers report in this form.
class DomainError : public std::exception {
public:
    DomainError(std::string domain, std::int64_t code)
        : domain_(std::move(domain)), code_(code), text_(domain_ + " error " + std::to_string(code)) {}

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const DomainError& other) const { return domain_ == other.domain_ && code_ == other.code_; }

private:
    std::string domain_;
    std::int64_t code_;
    std::string text_;
};

}  // namespace corvane
