/*
 * Carries the values for a tunnel start through JSON: encodeJSON writes the record and decodeJSON
 * rebuilds it under the same keys. Optional parts are omitted when unset and come back unset.
 * preparedCountryRules takes no part in the JSON, so a decoded record holds its default.
 */
#include "OrvintaCore/Tunnel/TunnelBootstrap.hpp"

#include <utility>

#include "OrvintaCoding/TextRules.hpp"

namespace orvinta {

TunnelBootstrap::TunnelBootstrap(std::string sessionID, std::string privateKey, std::string apiURL,
                                 std::optional<std::string> selectedProtocol,
                                 std::optional<TunnelStartupSession> startupSession,
                                 std::optional<RoutingSelection> routing, Bytes preparedCountryRules)
    : sessionID(std::move(sessionID)),
      privateKey(std::move(privateKey)),
      apiURL(std::move(apiURL)),
      selectedProtocol(std::move(selectedProtocol)),
      routing(std::move(routing)),
      startupSession(std::move(startupSession)),
      preparedCountryRules(std::move(preparedCountryRules)) {}

void TunnelBootstrap::encodeJSON(JSONWriter& writer) const {
    writer.emptyObject();
    writer.member("sessionID").string(sessionID);
    writer.member("privateKey").string(privateKey);
    writer.member("apiURL").string(apiURL);
    if (selectedProtocol) writer.member("selectedProtocol").string(*selectedProtocol);
    if (routing) {
        JSONWriter slot = writer.member("routing");
        json::write(slot, *routing);
    }
    if (startupSession) {
        JSONWriter slot = writer.member("startupSession");
        json::write(slot, *startupSession);
    }
}

// The three required keys are read before the optional ones, and apiURL is the one text whose
// content is checked here.
TunnelBootstrap TunnelBootstrap::decodeJSON(const JSONReader& reader) {
    if (reader.type() != JSONReader::Type::object) reader.typeMismatch("an object");
    TunnelBootstrap record;
    record.sessionID = reader.required("sessionID").string();
    record.privateKey = reader.required("privateKey").string();
    const JSONReader url = reader.required("apiURL");
    record.apiURL = url.string();
    // Failing through url rather than reader ties the error to the apiURL value.
    if (!text::isURL(record.apiURL)) url.fail(DecodingError::Kind::dataCorrupted, "Invalid URL string.");
    // Treats a missing key and an explicit null alike, so {"routing":null} leaves routing unset; a
    // value of another kind goes on to be read.
    const auto present = [&](std::string_view key) -> std::optional<JSONReader> {
        auto slot = reader.member(key);
        if (!slot || slot->isNull()) return std::nullopt;
        return slot;
    };
    if (auto slot = present("selectedProtocol")) record.selectedProtocol = slot->string();
    if (auto slot = present("routing")) record.routing = json::read<RoutingSelection>(*slot);
    if (auto slot = present("startupSession")) record.startupSession = json::read<TunnelStartupSession>(*slot);
    return record;
}

}  // namespace orvinta
