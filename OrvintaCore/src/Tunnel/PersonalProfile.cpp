/*
 * Keeps one personal VPN configuration as its original text together with a name, a DNS choice and
 * credentials. The constructor picks the format from the first line and parses the text just to
 * reject bad input; the parse result is dropped, and the accessors and validate parse source_
 * again when called. decodeJSON fills the fields without any of these checks, so a decoded profile
 * needs a validate call before it is relied on.
 */
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"

namespace orvinta {
namespace {

// Cuts any "#" comment before comparing, so "[Interface] # home" still counts as WireGuard. Text
// with another first line is treated as OpenVPN by the constructor.
bool isWireGuardText(std::string_view text) {
    const auto lines = PersonalImport::profileLines(text);
    if (lines.empty()) return false;
    const std::string_view first = lines.front();
    return text::trim(first.substr(0, first.find('#'))) == "[Interface]";
}

// Turns the two error types the parsers are expected to raise into an empty result. Any other
// exception still reaches the caller.
template <class Parse>
auto parsed(Parse parse) -> std::optional<decltype(parse())> {
    try {
        return parse();
    } catch (const PersonalVPNError&) {
    } catch (const APIProblem&) {
    }
    return std::nullopt;
}

}  // namespace

PersonalProfile::PersonalProfile(std::string name, std::string configuration) {
    const auto characters = text::characterCount(name);
    if (!text::isValidUTF8(name) || text::isBlank(name) || !characters ||
        *characters > maxNameCharacters) {
        throw PersonalVPNError::invalid();
    }
    if (isWireGuardText(configuration)) {
        // Called for its exceptions alone; kind_ is set after the parse has succeeded.
        PersonalImport::wireGuard(configuration);
        kind_ = "wireguard";
    } else {
        PersonalImport::openVPN(configuration);
        kind_ = "openvpn";
    }
    id_ = UUID::random();
    // The parameters are moved from last because the checks above still read them. The parameter
    // hides the member of the same name, hence this->.
    this->name = std::move(name);
    source_ = std::move(configuration);
}

// Does not look at kind_: text that fails to parse as WireGuard gives nullopt rather than an
// exception.
std::optional<PersonalWireGuard> PersonalProfile::wireGuard() const {
    return parsed([&] { return PersonalImport::wireGuard(source_); });
}

std::optional<PersonalOpenVPN> PersonalProfile::openVPN() const {
    return parsed([&] { return PersonalImport::openVPN(source_); });
}

// One missing half is enough: a username without a password still returns true. A source that does
// not parse as OpenVPN returns false.
bool PersonalProfile::needsCredentials() const {
    const auto profile = openVPN();
    return profile && profile->needsCredentials && (username.empty() || password.empty());
}

// The name and username are limited in characters, the password in bytes. With requireCredentials
// false, an OpenVPN profile passes without its login, which lets PersonalProfileStore save it
// before the login is filled in.
void PersonalProfile::validate(bool requireCredentials) const {
    const auto nameCharacters = text::characterCount(name);
    const auto usernameCharacters = text::characterCount(username);
    if (name.empty() || !nameCharacters || *nameCharacters > maxNameCharacters || !usernameCharacters ||
        *usernameCharacters > maxUsernameCharacters || password.size() > maxPasswordBytes ||
        !text::isValidUTF8(password)) {
        throw PersonalVPNError::invalid();
    }
    std::vector<std::string> dnsServers;
    if (kind_ == "wireguard") {
        dnsServers = PersonalImport::wireGuard(source_).dnsServers;
    } else if (kind_ == "openvpn") {
        const auto profile = PersonalImport::openVPN(source_);
        if (requireCredentials && profile.needsCredentials && (username.empty() || password.empty())) {
            throw PersonalVPNError::credentials();
        }
        dnsServers = profile.dnsServers;
    } else {
        throw PersonalVPNError::unsupported();
    }
    // Choosing the configuration's own DNS makes sense only if the file lists at least one server.
    if (dns == PersonalDNS::configuration && dnsServers.empty()) throw PersonalVPNError::invalid();
}

void PersonalProfile::encodeJSON(JSONWriter& writer) const {
    writer.emptyObject();
    JSONWriter slot = writer.member("id");
    json::write(slot, id_);
    writer.member("name").string(name);
    writer.member("kind").string(kind_);
    writer.member("source").string(source_);
    slot = writer.member("dns");
    json::write(slot, dns);
    writer.member("username").string(username);
    writer.member("password").string(password);
}

// Starts from a default-constructed profile so that the stored id is kept; the public constructor
// would draw a new random one. The member names must match those in encodeJSON.
PersonalProfile PersonalProfile::decodeJSON(const JSONReader& reader) {
    if (reader.type() != JSONReader::Type::object) reader.typeMismatch("an object");
    PersonalProfile profile;
    profile.id_ = json::read<UUID>(reader.required("id"));
    profile.name = reader.required("name").string();
    profile.kind_ = reader.required("kind").string();
    profile.source_ = reader.required("source").string();
    profile.dns = json::read<PersonalDNS>(reader.required("dns"));
    profile.username = reader.required("username").string();
    profile.password = reader.required("password").string();
    return profile;
}

}  // namespace orvinta
