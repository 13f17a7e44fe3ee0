// JSON form of a provider's network settings:
//   {"tunnelRemoteAddress":"198.51.100.1",
//    "ipv4Settings":{"addresses":[..],"subnetMasks":[..],
//                    "includedRoutes":[{"destinationAddress":..,"destinationSubnetMask":..,"gatewayAddress":..}],
//                    "excludedRoutes":[..]},
//    "ipv6Settings":{"addresses":[..],"networkPrefixLengths":[..],
//                    "includedRoutes":[{"destinationAddress":..,"destinationNetworkPrefixLength":..}],..},
//    "dnsSettings":{"servers":[..],"searchDomains":[..],"matchDomains":[..],"matchDomainsNoSearch":false,
//                   "domainName":..,"dnsProtocol":"cleartext"|"tls"|"https","serverURL":..,"serverName":..},
//    "proxySettings":{"autoProxyConfigurationEnabled":..,"proxyAutoConfigurationURL":..,"httpEnabled":..,
//                     "httpServer":{"address":..,"port":..},"httpsEnabled":..,"httpsServer":..,
//                     "excludeSimpleHostnames":..,"exceptionList":[..],"matchDomains":[..]},
//    "mtu":1420,"tunnelOverheadBytes":80}
// An absent optional value is an absent member; members that are not known
// are refused, so a misspelt key does not pass for an absent one.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <limits>
#include <string>

#include "platform/PlatformError.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::platform {
namespace {

using nlohmann::json;

// ---- encoding

json encodeStrings(const std::vector<std::string>& values) {
    // Started as an explicit array, because a default-constructed json is null and an empty list
    // would then be written as null, which the decoder refuses.
    json array = json::array();
    for (const auto& value : values) array.push_back(value);
    return array;
}

json encodeRoute(const NEIPv4Route& route) {
    json object = {{"destinationAddress", route.destinationAddress},
                   {"destinationSubnetMask", route.destinationSubnetMask}};
    // Left out when unset. Writing null instead would fail on reading, since optionalText accepts
    // a present member only if it is a string.
    if (route.gatewayAddress) object["gatewayAddress"] = *route.gatewayAddress;
    return object;
}

json encodeRoute(const NEIPv6Route& route) {
    json object = {{"destinationAddress", route.destinationAddress},
                   {"destinationNetworkPrefixLength", route.destinationNetworkPrefixLength}};
    if (route.gatewayAddress) object["gatewayAddress"] = *route.gatewayAddress;
    return object;
}

// Serves both address families: the type of the element picks the matching encodeRoute overload.
template <class Route>
json encodeRoutes(const std::vector<Route>& routes) {
    json array = json::array();
    for (const auto& route : routes) array.push_back(encodeRoute(route));
    return array;
}

// These names must stay equal to the ones decodeDNS compares against. The switch has no default
// label, so a compiler that checks enum switches can point out a new enumerator that lacks a name.
const char* protocolName(NEDNSProtocol protocol) {
    switch (protocol) {
        case NEDNSProtocol::cleartext: return "cleartext";
        case NEDNSProtocol::tls: return "tls";
        case NEDNSProtocol::https: return "https";
    }
    // Reached only by a value outside the listed enumerators, such as an integer cast to the enum.
    throw PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(NEVPNErrorCode::configurationInvalid),
                        "unknown DNS protocol " + std::to_string(static_cast<int>(protocol)));
}

// The library reads nested braces as an object when each inner list is a pair that begins with a
// string, so this yields an object and not an array of arrays.
json encodeProxyServer(const NEProxyServer& server) { return {{"address", server.address}, {"port", server.port}}; }

// ---- decoding

[[noreturn]] void refuse(const std::string& where, const std::string& why) {
    // The decoders report their own refusals through here, so they share one error code and name
    // the spot, as in "network settings: ipv4Settings.addresses: missing". Being noreturn, it lets
    // callers use a value right after the check that refuses its absence.
    throw PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(NEVPNErrorCode::configurationInvalid),
                        "network settings: " + where + ": " + why);
}

// An object member reader that remembers which members were taken, so that
// the rest can be refused.
class Members {
public:
    // Keeps a reference to the value, so the JSON must outlive the reader. A member set to null
    // counts as present: "ipv4Settings":null ends here as "not an object".
    Members(const json& value, std::string where) : value_(value), where_(std::move(where)) {
        if (!value_.is_object()) refuse(where_, "not an object");
    }

    // Every lookup goes through here, and the key is noted even when it is absent. A decoder must
    // therefore ask for each member it supports before finish(), or a valid document would be
    // refused for using it.
    const json* find(const char* key) {
        taken_.emplace_back(key);
        const auto found = value_.find(key);
        return found == value_.end() ? nullptr : &*found;
    }

    // Paths grow as readers nest, giving for example
    // "ipv4Settings.includedRoutes[1].gatewayAddress" for a bad gateway in the second route.
    std::string path(const char* key) const { return where_ + "." + key; }

    // Requires presence and string type only; an empty string passes, and addresses are not parsed
    // here.
    std::string text(const char* key) {
        const auto value = optionalText(key);
        if (!value) refuse(path(key), "missing");
        return *value;
    }
    std::optional<std::string> optionalText(const char* key) {
        const json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) refuse(path(key), "not a text");
        return value->get<std::string>();
    }
    // The fallback covers absence alone. A 0 or the text "false" is refused and not converted.
    bool boolean(const char* key, bool fallback) {
        const json* value = find(key);
        if (value == nullptr) return fallback;
        if (!value->is_boolean()) refuse(path(key), "not a boolean");
        return value->get<bool>();
    }
    // Both bounds are inclusive, and absence is not an error; integer() adds that demand on top.
    std::optional<int> optionalInteger(const char* key, int lowest, int highest) {
        const json* value = find(key);
        if (value == nullptr) return std::nullopt;
        return integerIn(*value, path(key), lowest, highest);
    }
    int integer(const char* key, int lowest, int highest) {
        const auto value = optionalInteger(key, lowest, highest);
        if (!value) refuse(path(key), "missing");
        return *value;
    }
    std::vector<std::string> texts(const char* key) {
        auto value = optionalTexts(key);
        if (!value) refuse(path(key), "missing");
        // The move takes the vector out of the local optional, which a plain return of *value
        // would copy.
        return std::move(*value);
    }
    // Absent and empty stay apart: no member gives nullopt, while [] gives an empty vector. One
    // element of another type refuses the whole list.
    std::optional<std::vector<std::string>> optionalTexts(const char* key) {
        const json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_array()) refuse(path(key), "not an array");
        std::vector<std::string> result;
        for (const auto& element : *value) {
            if (!element.is_string()) refuse(path(key), "holds a value that is not a text");
            result.push_back(element.get<std::string>());
        }
        return result;
    }

    // Checks the range at 64 bits before narrowing to int. The parser stores non-negative numbers
    // as unsigned and negative ones as signed, hence the two branches. 4294967297 would narrow to
    // 1, but is compared at full width and refused. highest must not be negative, because it is
    // converted to unsigned.
    static int integerIn(const json& value, const std::string& where, int lowest, int highest) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(highest)) refuse(where, "out of range");
            // A negative lowest would turn into a huge unsigned number and refuse everything, so
            // the bound is compared only when positive. With lowest at 0 or below, an unsigned
            // number cannot fall under it. For an MTU, 67 is refused and 68 passes.
            if (lowest > 0 && number < static_cast<std::uint64_t>(lowest)) refuse(where, "out of range");
            return static_cast<int>(number);
        }
        // Fractions and exponents parse as floating point, so 1420.0 is refused although its value
        // is whole.
        if (!value.is_number_integer()) refuse(where, "not an integer");
        const auto number = value.get<std::int64_t>();
        // Parsed negative numbers arrive here, so a port of -1 fails against its lower bound of 0.
        if (number < lowest || number > highest) refuse(where, "out of range");
        return static_cast<int>(number);
    }

    // Refuses every member not taken.
    void finish() const {
        // Belongs after the last lookup, since a member asked for later would still look unknown.
        // Keys are compared exactly, so "MTU" is not taken for "mtu".
        for (const auto& [key, unused] : value_.items()) {
            bool known = false;
            for (const auto& taken : taken_) known = known || taken == key;
            if (!known) refuse(where_, "unknown member \"" + key + "\"");
        }
    }

private:
    const json& value_;
    std::string where_;
    std::vector<std::string> taken_;
};

NEIPv4Route decodeIPv4Route(const json& value, const std::string& where) {
    Members members(value, where);
    // Both members are required. The order in which constructor arguments are evaluated is not
    // fixed, so when both are missing either one may be named in the error.
    NEIPv4Route route(members.text("destinationAddress"), members.text("destinationSubnetMask"));
    route.gatewayAddress = members.optionalText("gatewayAddress");
    members.finish();
    return route;
}

NEIPv6Route decodeIPv6Route(const json& value, const std::string& where) {
    Members members(value, where);
    // The prefix length counts bits of a 128-bit address, so 0, the default route, and 128, a
    // single host, are both allowed.
    NEIPv6Route route(members.text("destinationAddress"), members.integer("destinationNetworkPrefixLength", 0, 128));
    route.gatewayAddress = members.optionalText("gatewayAddress");
    members.finish();
    return route;
}

// Route has to be named by the caller, as it appears in no parameter type. An absent key gives
// nullopt and [] gives an empty list, a difference that encodeNetworkSettings keeps when writing.
// The first route that fails to decode ends the whole decoding.
template <class Route, class Decode>
std::optional<std::vector<Route>> decodeRoutes(Members& members, const char* key, Decode decode) {
    const json* value = members.find(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_array()) refuse(members.path(key), "not an array");
    std::vector<Route> routes;
    for (std::size_t i = 0; i < value->size(); ++i)
        routes.push_back(decode((*value)[i], members.path(key) + "[" + std::to_string(i) + "]"));
    return routes;
}

NEIPv4Settings decodeIPv4(const json& value) {
    Members members(value, "ipv4Settings");
    NEIPv4Settings settings(members.texts("addresses"), members.texts("subnetMasks"));
    // Addresses and masks are paired by position, so two addresses with one mask are refused. Two
    // empty arrays match and pass.
    if (settings.addresses.size() != settings.subnetMasks.size())
        refuse("ipv4Settings", "needs one subnet mask per address");
    settings.includedRoutes = decodeRoutes<NEIPv4Route>(members, "includedRoutes", decodeIPv4Route);
    settings.excludedRoutes = decodeRoutes<NEIPv4Route>(members, "excludedRoutes", decodeIPv4Route);
    members.finish();
    return settings;
}

NEIPv6Settings decodeIPv6(const json& value) {
    Members members(value, "ipv6Settings");
    NEIPv6Settings settings;
    settings.addresses = members.texts("addresses");
    // Read by hand because Members offers list readers for texts only. Going through find() still
    // marks the key as taken, so finish() accepts it.
    const json* lengths = members.find("networkPrefixLengths");
    if (lengths == nullptr) refuse(members.path("networkPrefixLengths"), "missing");
    if (!lengths->is_array()) refuse(members.path("networkPrefixLengths"), "not an array");
    // An error here names the list but not the position of the bad element.
    for (const auto& length : *lengths)
        settings.networkPrefixLengths.push_back(Members::integerIn(length, members.path("networkPrefixLengths"), 0, 128));
    if (settings.addresses.size() != settings.networkPrefixLengths.size())
        refuse("ipv6Settings", "needs one prefix length per address");
    settings.includedRoutes = decodeRoutes<NEIPv6Route>(members, "includedRoutes", decodeIPv6Route);
    settings.excludedRoutes = decodeRoutes<NEIPv6Route>(members, "excludedRoutes", decodeIPv6Route);
    members.finish();
    return settings;
}

NEDNSSettings decodeDNS(const json& value) {
    Members members(value, "dnsSettings");
    NEDNSSettings settings(members.texts("servers"));
    settings.searchDomains = members.optionalTexts("searchDomains");
    settings.matchDomains = members.optionalTexts("matchDomains");
    settings.matchDomainsNoSearch = members.boolean("matchDomainsNoSearch", false);
    settings.domainName = members.optionalText("domainName");
    // Absence means cleartext. The comparison below is case-sensitive, so "TLS" is refused as
    // unknown and does not fall back to the default.
    const auto protocol = members.optionalText("dnsProtocol").value_or("cleartext");
    if (protocol == "cleartext") {
        settings.dnsProtocol = NEDNSProtocol::cleartext;
    } else if (protocol == "tls") {
        settings.dnsProtocol = NEDNSProtocol::tls;
    } else if (protocol == "https") {
        settings.dnsProtocol = NEDNSProtocol::https;
    } else {
        refuse(members.path("dnsProtocol"), "unknown protocol \"" + protocol + "\"");
    }
    settings.serverURL = members.optionalText("serverURL");
    settings.serverName = members.optionalText("serverName");
    // Stands after both the protocol and the URL have been read, as it depends on the two
    // together. {"servers":[],"dnsProtocol":"https"} is refused here although each member is valid
    // by itself.
    if (settings.dnsProtocol == NEDNSProtocol::https && !settings.serverURL)
        refuse("dnsSettings", "DNS over HTTPS needs a serverURL");
    members.finish();
    return settings;
}

// The nested object gets its own reader with its own list of taken keys, so a stray member inside
// the server is refused there, under a path such as "proxySettings.httpServer". The outer reader
// has only noted the server's key.
std::optional<NEProxyServer> decodeProxyServer(Members& members, const char* key) {
    const json* value = members.find(key);
    if (value == nullptr) return std::nullopt;
    Members server(*value, members.path(key));
    // Braces fix the evaluation order, so a missing address is reported before a bad port.
    NEProxyServer result{server.text("address"), server.integer("port", 0, 65535)};
    server.finish();
    return result;
}

NEProxySettings decodeProxy(const json& value) {
    Members members(value, "proxySettings");
    NEProxySettings settings;
    // The switches default to false when absent, whereas the servers, the URL and the lists stay
    // unset.
    settings.autoProxyConfigurationEnabled = members.boolean("autoProxyConfigurationEnabled", false);
    settings.proxyAutoConfigurationURL = members.optionalText("proxyAutoConfigurationURL");
    settings.httpEnabled = members.boolean("httpEnabled", false);
    settings.httpServer = decodeProxyServer(members, "httpServer");
    settings.httpsEnabled = members.boolean("httpsEnabled", false);
    settings.httpsServer = decodeProxyServer(members, "httpsServer");
    settings.excludeSimpleHostnames = members.boolean("excludeSimpleHostnames", false);
    settings.exceptionList = members.optionalTexts("exceptionList");
    settings.matchDomains = members.optionalTexts("matchDomains");
    members.finish();
    return settings;
}

}  // namespace

// Builds the document section by section, adding a section only if it is set. Its keys must match
// those the decoders take, because a key written here and not looked up there makes the text
// unreadable to decodeNetworkSettings.
std::string encodeNetworkSettings(const NEPacketTunnelNetworkSettings& settings) {
    json document = {{"tunnelRemoteAddress", settings.tunnelRemoteAddress}};
    // The condition binds a reference to the optional and tests it in one step, so the arrow
    // inside the block reaches the contained settings without copying them.
    if (const auto& v4 = settings.ipv4Settings) {
        json object = {{"addresses", encodeStrings(v4->addresses)}, {"subnetMasks", encodeStrings(v4->subnetMasks)}};
        if (v4->includedRoutes) object["includedRoutes"] = encodeRoutes(*v4->includedRoutes);
        if (v4->excludedRoutes) object["excludedRoutes"] = encodeRoutes(*v4->excludedRoutes);
        document["ipv4Settings"] = std::move(object);
    }
    if (const auto& v6 = settings.ipv6Settings) {
        json object = {{"addresses", encodeStrings(v6->addresses)},
                       {"networkPrefixLengths", json(v6->networkPrefixLengths)}};
        if (v6->includedRoutes) object["includedRoutes"] = encodeRoutes(*v6->includedRoutes);
        if (v6->excludedRoutes) object["excludedRoutes"] = encodeRoutes(*v6->excludedRoutes);
        document["ipv6Settings"] = std::move(object);
    }
    if (const auto& dns = settings.dnsSettings) {
        // The search flag and the protocol are written even at their default values; the decoder
        // would fill in the same values if they were absent.
        json object = {{"servers", encodeStrings(dns->servers)},
                       {"matchDomainsNoSearch", dns->matchDomainsNoSearch},
                       {"dnsProtocol", protocolName(dns->dnsProtocol)}};
        if (dns->searchDomains) object["searchDomains"] = encodeStrings(*dns->searchDomains);
        if (dns->matchDomains) object["matchDomains"] = encodeStrings(*dns->matchDomains);
        if (dns->domainName) object["domainName"] = *dns->domainName;
        if (dns->serverURL) object["serverURL"] = *dns->serverURL;
        if (dns->serverName) object["serverName"] = *dns->serverName;
        document["dnsSettings"] = std::move(object);
    }
    if (const auto& proxy = settings.proxySettings) {
        // The four switches have no unset state and are therefore written every time, unlike the
        // optional members below.
        json object = {{"autoProxyConfigurationEnabled", proxy->autoProxyConfigurationEnabled},
                       {"httpEnabled", proxy->httpEnabled},
                       {"httpsEnabled", proxy->httpsEnabled},
                       {"excludeSimpleHostnames", proxy->excludeSimpleHostnames}};
        if (proxy->proxyAutoConfigurationURL) object["proxyAutoConfigurationURL"] = *proxy->proxyAutoConfigurationURL;
        if (proxy->httpServer) object["httpServer"] = encodeProxyServer(*proxy->httpServer);
        if (proxy->httpsServer) object["httpsServer"] = encodeProxyServer(*proxy->httpsServer);
        if (proxy->exceptionList) object["exceptionList"] = encodeStrings(*proxy->exceptionList);
        if (proxy->matchDomains) object["matchDomains"] = encodeStrings(*proxy->matchDomains);
        document["proxySettings"] = std::move(object);
    }
    if (settings.mtu) document["mtu"] = *settings.mtu;
    if (settings.tunnelOverheadBytes) document["tunnelOverheadBytes"] = *settings.tunnelOverheadBytes;
    // Gives compact text with sorted keys, so equal settings encode to equal text. The library
    // throws here if a string is not valid UTF-8.
    return document.dump();
}

// Returns complete settings or throws; no partly filled result gets out.
NEPacketTunnelNetworkSettings decodeNetworkSettings(std::string_view text) {
    std::string refusal;
    // A failed parse comes back as a discarded value, which has to be caught before Members looks
    // at it. The document stays alive to the end of the function because the readers refer into
    // it.
    const json document = jsonlimits::parse<json>(text, {}, &refusal);
    if (document.is_discarded()) refuse("document", refusal.empty() ? "not JSON" : refusal);
    Members members(document, "settings");
    NEPacketTunnelNetworkSettings settings(members.text("tunnelRemoteAddress"));
    // Each section's reader starts its own path, so errors inside read "ipv4Settings.addresses",
    // while the members at this level read "settings.mtu".
    if (const json* v4 = members.find("ipv4Settings")) settings.ipv4Settings = decodeIPv4(*v4);
    if (const json* v6 = members.find("ipv6Settings")) settings.ipv6Settings = decodeIPv6(*v6);
    if (const json* dns = members.find("dnsSettings")) settings.dnsSettings = decodeDNS(*dns);
    if (const json* proxy = members.find("proxySettings")) settings.proxySettings = decodeProxy(*proxy);
    // 68 is the least MTU an IPv4 link must carry; a TUN takes at most 65535.
    settings.mtu = members.optionalInteger("mtu", 68, 65535);
    // Zero is allowed here, unlike for the MTU. An absent member stays unset and is not turned
    // into zero.
    settings.tunnelOverheadBytes = members.optionalInteger("tunnelOverheadBytes", 0, 65535);
    // Last, once all top-level keys have been asked for; the sections have already checked their
    // own members by then.
    members.finish();
    return settings;
}

}  // namespace orvinta::platform
