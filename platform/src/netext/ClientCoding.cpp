/*
 * Converts between the client library's values and the JSON it exchanges with the tunnel service:
 * protocol settings, manager fields, property dictionaries, errors and status readings. Optional
 * values that are not set are left out when encoding, and the decoders read a missing key and a
 * JSON null alike as not set, so both directions fit together. The configuration decoders throw
 * std::invalid_argument at the first field of the wrong kind. Errors and status readings are read
 * more leniently: decodeError gives nullopt for an unusable object, and decodeStatus insists only
 * on the status number.
 */
#include "ClientCoding.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "platform/PropertyCoding.hpp"
#include "OrvintaCoding/Base64.hpp"

namespace orvinta::platform::client {

using json = nlohmann::json;

std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text) {
    int year, month, day, hour, minute, second, consumed = 0;
    // sscanf needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    // %n stores the number of characters read and is not counted in the result, so six means that
    // every date and time field was converted. Requiring 19 characters refuses shortened fields:
    // "2026-1-05T16:00:00" converts six numbers but reads only 18 characters. It also guarantees
    // that substr(19) below stays in range.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6 ||
        consumed != 19)
        return std::nullopt;
    std::string_view rest = text.substr(19);
    double fraction = 0;
    if (!rest.empty() && rest.front() == '.') {
        // Counting starts at 1 for the dot, so remove_prefix drops the dot together with its
        // digits. For ".25" the loop adds 2 * 0.1 and 5 * 0.01, giving 0.25 of a second.
        std::size_t digits = 1;
        double scale = 0.1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            fraction += (rest[digits] - '0') * scale;
            scale /= 10;
            ++digits;
        }
        if (digits == 1) return std::nullopt;
        rest.remove_prefix(digits);
    }
    // Only spellings of UTC pass. An offset such as "+02:00" gives nullopt, because nothing below
    // would shift the time by it.
    if (rest != "Z" && rest != "z" && rest != "+00:00") return std::nullopt;
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // The check has to come before timegm, which would carry a month 13 over into January of the
    // next year instead of failing. Second 60 is let through for leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // timegm reads the fields as UTC; mktime would apply the local time zone of the process.
    const std::time_t seconds = timegm(&fields);
    return std::chrono::system_clock::from_time_t(seconds) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
}

namespace {

// Finds a key and treats an explicit null like a missing one. The pointer refers into the object
// and is valid only as long as that object is. On JSON that is not an object, find gives end(), so
// the result is nullptr as well.
const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::optional<std::string> optionalText(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) throw std::invalid_argument(std::string(key) + " is not a text");
    return value->get<std::string>();
}

// A missing key means false, while a present value of another kind throws instead of being
// converted.
bool flag(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) throw std::invalid_argument(std::string(key) + " is not a boolean");
    return value->get<bool>();
}

}  // namespace

json encodeDictionary(const PropertyValue::Dictionary& dictionary) {
    // Starting from an explicit object makes an empty dictionary come out as {}; a default json
    // would be null, which decodeDictionary refuses.
    json out = json::object();
    for (const auto& [key, value] : dictionary) out[key] = coding::encode(value);
    return out;
}

PropertyValue::Dictionary decodeDictionary(const json& value) {
    if (!value.is_object()) throw std::invalid_argument("not a dictionary");
    PropertyValue::Dictionary out;
    for (const auto& [key, item] : value.items()) {
        auto decoded = coding::decode(item);
        // One entry that cannot be decoded fails the whole dictionary, and the message names its
        // key.
        if (!decoded) throw std::invalid_argument("entry " + key + " is not a tagged value");
        out.emplace(key, std::move(*decoded));
    }
    return out;
}

json encodeProtocol(const NETunnelProviderProtocol& protocol) {
    json out = json::object();
    if (protocol.providerBundleIdentifier) out["providerBundleIdentifier"] = *protocol.providerBundleIdentifier;
    if (protocol.providerConfiguration) out["providerConfiguration"] = encodeDictionary(*protocol.providerConfiguration);
    if (protocol.serverAddress) out["serverAddress"] = *protocol.serverAddress;
    if (protocol.username) out["username"] = *protocol.username;
    // The reference is bytes rather than text, so it travels as Base64; decodeProtocol reverses
    // this.
    if (protocol.passwordReference) out["passwordReference"] = orvinta::base64::encode(*protocol.passwordReference);
    // The four switches are written even when false, unlike the optional values above.
    out["disconnectOnSleep"] = protocol.disconnectOnSleep;
    out["includeAllNetworks"] = protocol.includeAllNetworks;
    out["excludeLocalNetworks"] = protocol.excludeLocalNetworks;
    out["enforceRoutes"] = protocol.enforceRoutes;
    return out;
}

NETunnelProviderProtocol decodeProtocol(const json& value) {
    if (!value.is_object()) throw std::invalid_argument("protocolConfiguration is not an object");
    NETunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = optionalText(value, "providerBundleIdentifier");
    // Without the key the configuration stays unset, which is distinct from an empty dictionary.
    if (const json* configuration = member(value, "providerConfiguration"))
        protocol.providerConfiguration = decodeDictionary(*configuration);
    protocol.serverAddress = optionalText(value, "serverAddress");
    protocol.username = optionalText(value, "username");
    if (const auto reference = optionalText(value, "passwordReference")) {
        auto bytes = orvinta::base64::decode(*reference);
        if (!bytes) throw std::invalid_argument("passwordReference is not Base64");
        protocol.passwordReference = std::move(*bytes);
    }
    protocol.disconnectOnSleep = flag(value, "disconnectOnSleep");
    protocol.includeAllNetworks = flag(value, "includeAllNetworks");
    protocol.excludeLocalNetworks = flag(value, "excludeLocalNetworks");
    protocol.enforceRoutes = flag(value, "enforceRoutes");
    return protocol;
}

// Adds to the object it is given and leaves its other keys in place. An empty rule list is not
// written; decodeFields returns an empty list when the key is missing, so nothing is lost on the
// way back.
void encodeFields(const ManagerFields& fields, json& configuration) {
    if (fields.localizedDescription) configuration["localizedDescription"] = *fields.localizedDescription;
    configuration["isEnabled"] = fields.isEnabled;
    configuration["isOnDemandEnabled"] = fields.isOnDemandEnabled;
    if (!fields.onDemandRules.empty()) {
        json rules = json::array();
        for (const auto& rule : fields.onDemandRules) rules.push_back(coding::encode(rule));
        configuration["onDemandRules"] = std::move(rules);
    }
}

ManagerFields decodeFields(const json& configuration) {
    if (!configuration.is_object()) throw std::invalid_argument("a configuration is not an object");
    ManagerFields fields;
    fields.localizedDescription = optionalText(configuration, "localizedDescription");
    fields.isEnabled = flag(configuration, "isEnabled");
    fields.isOnDemandEnabled = flag(configuration, "isOnDemandEnabled");
    if (const json* rules = member(configuration, "onDemandRules")) {
        if (!rules->is_array()) throw std::invalid_argument("onDemandRules is not a list");
        for (const auto& rule : *rules) {
            auto decoded = coding::decode(rule);
            if (!decoded) throw std::invalid_argument("an on-demand rule is not a tagged value");
            fields.onDemandRules.push_back(std::move(*decoded));
        }
    }
    return fields;
}

// Domain and an integer code are required. The message and the user information are optional, and
// unusable ones do not make the error itself unreadable.
std::optional<PlatformError> decodeError(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const json* domain = member(value, "domain");
    const json* code = member(value, "code");
    if (domain == nullptr || !domain->is_string() || code == nullptr || !code->is_number_integer()) return std::nullopt;
    const json* message = member(value, "message");
    const std::string domainText = domain->get<std::string>();
    const auto number = code->get<std::int64_t>();
    // The user information carries what the error means to the app (the
    // tunnel's problem code); entries that are not text are left out.
    PlatformError::UserInfo userInfo;
    if (const json* info = member(value, "userInfo"); info != nullptr && info->is_object()) {
        for (const auto& [key, entry] : info->items()) {
            if (entry.is_string()) userInfo[key] = entry.get<std::string>();
        }
    }
    // Without a text message one is made from the other two parts: domain "X" with code 5 reads "X
    // error 5".
    const std::string text = message != nullptr && message->is_string() ? message->get<std::string>()
                                                                         : domainText + " error " + std::to_string(number);
    return PlatformError(domainText, number, text, std::move(userInfo));
}

StatusFields decodeStatus(const json& value) {
    const json* status = member(value, "status");
    if (status == nullptr || !status->is_number_integer()) throw std::invalid_argument("no status");
    const auto raw = status->get<std::int64_t>();
    // The range is checked on the wide integer before the cast, with disconnecting as the highest
    // accepted value. An enumerator added after it would be refused until this bound moves.
    if (raw < 0 || raw > static_cast<std::int64_t>(NEVPNStatus::disconnecting)) throw std::invalid_argument("bad status");
    StatusFields fields;
    fields.status = static_cast<NEVPNStatus>(raw);
    // From here on a detail of the wrong kind keeps its default instead of throwing, so a reading
    // with a valid status is still usable.
    if (const json* date = member(value, "connectedDate"); date != nullptr && date->is_string())
        fields.connectedDate = parseDate(date->get<std::string>());
    if (const json* error = member(value, "lastDisconnectError")) fields.lastDisconnectError = decodeError(*error);
    if (const json* blocking = member(value, "blockingTraffic"); blocking != nullptr && blocking->is_boolean())
        fields.blockingTraffic = blocking->get<bool>();
    return fields;
}

}  // namespace orvinta::platform::client
