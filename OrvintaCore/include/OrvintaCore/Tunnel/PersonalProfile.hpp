#pragma once

#include <optional>
#include <string>

#include "OrvintaCore/Core/UUID.hpp"
#include "OrvintaCore/Tunnel/PersonalDNS.hpp"
#include "OrvintaCore/Tunnel/PersonalOpenVPN.hpp"
#include "OrvintaCore/Tunnel/PersonalWireGuard.hpp"

namespace orvinta {

class JSONReader;
class JSONWriter;

// A personal server imported from a WireGuard or OpenVPN file. Only the file
// text is kept; every use parses it again. Coded as a JSON object with the
// keys "id", "name", "kind", "source", "dns", "username" and "password", all
// required.
class PersonalProfile {
public:
    static constexpr std::size_t maxNameCharacters = 80;
    static constexpr std::size_t maxUsernameCharacters = 256;
    static constexpr std::size_t maxPasswordBytes = 4096;

    // A new profile with a random id, the name as given, encrypted DNS and no
    // credentials. The format follows the first meaningful line: "[Interface]"
    // is WireGuard, anything else OpenVPN. Fails with `invalid` for a blank
    // name or one of more than 80 characters, and with the parser's error.
    PersonalProfile(std::string name, std::string configuration);

    const UUID& id() const { return id_; }
    // "wireguard" or "openvpn" (a decoded profile may carry anything).
    const std::string& kind() const { return kind_; }
    // The imported file text, verbatim.
    const std::string& source() const { return source_; }

    // Display name, verbatim.
    std::string name;
    PersonalDNS dns = PersonalDNS::encrypted;
    // "" when none.
    std::string username;
    // "" when none.
    std::string password;

    // The source as parsed by either format, or nothing when it does not parse.
    std::optional<PersonalWireGuard> wireGuard() const;
    std::optional<PersonalOpenVPN> openVPN() const;

    // An OpenVPN source that asks for credentials while the user name or the
    // password is still empty.
    bool needsCredentials() const;

    // The limits, the source for its kind and the DNS mode; with
    // `requireCredentials` also the credentials an OpenVPN source asks for.
    void validate(bool requireCredentials) const;

    void encodeJSON(JSONWriter& writer) const;
    static PersonalProfile decodeJSON(const JSONReader& reader);

    bool operator==(const PersonalProfile&) const = default;

private:
    PersonalProfile() = default;

    UUID id_;
    std::string kind_;
    std::string source_;
};

}  // namespace orvinta
