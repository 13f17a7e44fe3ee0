#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace orvinta {

// The error of importing and validating personal profiles. Its texts never
// hold key material or passwords: only an option's name is ever carried.
class PersonalVPNError : public std::exception {
public:
    enum class Kind {
        // An option outside the supported set; carries the option's name.
        unsupportedOption,
        invalid,
        unsupported,
        fullTunnel,
        credentials,
    };

    static PersonalVPNError unsupportedOption(std::string option) {
        return PersonalVPNError(Kind::unsupportedOption, std::move(option));
    }
    static PersonalVPNError invalid() { return PersonalVPNError(Kind::invalid, {}); }
    static PersonalVPNError unsupported() { return PersonalVPNError(Kind::unsupported, {}); }
    static PersonalVPNError fullTunnel() { return PersonalVPNError(Kind::fullTunnel, {}); }
    static PersonalVPNError credentials() { return PersonalVPNError(Kind::credentials, {}); }

    Kind kind() const { return kind_; }
    // The option name of `unsupportedOption`; empty for the other kinds.
    const std::string& option() const { return option_; }

    // The user text in the language chosen now.
    std::string errorDescription() const;
    // The case name (and option), for logs and diagnostics.
    const char* what() const noexcept override { return summary_.c_str(); }

    bool operator==(const PersonalVPNError& other) const {
        return kind_ == other.kind_ && option_ == other.option_;
    }

private:
    PersonalVPNError(Kind kind, std::string option);

    Kind kind_;
    std::string option_;
    std::string summary_;
};

}  // namespace orvinta
