/*
 * Holds a VPN session together with the server time, uptime and wall time given at its creation,
 * and carries them through JSON. The constructor checks its arguments before storing them;
 * decodeJSON fills the same fields directly, using the keys that encodeJSON writes.
 */
#include "OrvintaCore/Tunnel/TunnelStartupSession.hpp"

#include <cmath>
#include <utility>

#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"

namespace orvinta {
namespace {

void require(bool condition) {
    if (!condition) throw APIProblem::local("config_unsupported");
}

constexpr std::int64_t maximumRoundTripMS = 30000;

}  // namespace

// validate is called for its checks alone, as its result is discarded. It judges the session by
// the sample's server time and not by wallTime, and no field is set until the checks have passed.
TunnelStartupSession::TunnelStartupSession(std::string apiURL, VPNSession session, ServerSample sample, double uptime,
                                           Date wallTime) {
    (void)ConnectionValidation::validate(session, sample.serverTime, AppleClientRuntime::native);
    // Both ends are allowed: 0 and 30000 pass, -1 and 30001 throw config_unsupported.
    require(sample.roundTripMS >= 0 && sample.roundTripMS <= maximumRoundTripMS);
    // isfinite rejects NaN and infinity, for which JSON has no number form.
    require(std::isfinite(uptime) && uptime >= 0);
    require(std::isfinite(wallTime.epochSeconds()) && std::isfinite(sample.serverTime.epochSeconds()));
    apiURL_ = std::move(apiURL);
    session_ = std::move(session);
    // The server's Date is kept as seconds, the form in which encodeJSON writes it.
    serverEpochSeconds_ = sample.serverTime.epochSeconds();
    roundTripMS_ = sample.roundTripMS;
    capturedUptime_ = uptime == 0 ? 0 : uptime;  // a negative zero is stored as zero
    capturedWallEpochSeconds_ = wallTime.epochSeconds();
}

void TunnelStartupSession::encodeJSON(JSONWriter& writer) const {
    writer.emptyObject();
    writer.member("apiURL").string(apiURL_);
    JSONWriter session = writer.member("session");
    json::write(session, session_);
    writer.member("serverEpochSeconds").number(serverEpochSeconds_);
    writer.member("roundTripMS").int64(roundTripMS_);
    writer.member("capturedUptime").number(capturedUptime_);
    writer.member("capturedWallEpochSeconds").number(capturedWallEpochSeconds_);
}

TunnelStartupSession TunnelStartupSession::decodeJSON(const JSONReader& reader) {
    if (reader.type() != JSONReader::Type::object) reader.typeMismatch("an object");
    TunnelStartupSession record;
    const JSONReader url = reader.required("apiURL");
    record.apiURL_ = url.string();
    if (!text::isURL(record.apiURL_)) url.fail(DecodingError::Kind::dataCorrupted, "Invalid URL string.");
    record.session_ = json::read<VPNSession>(reader.required("session"));
    record.serverEpochSeconds_ = reader.required("serverEpochSeconds").number();
    record.roundTripMS_ = reader.required("roundTripMS").int64();
    record.capturedUptime_ = reader.required("capturedUptime").number();
    record.capturedWallEpochSeconds_ = reader.required("capturedWallEpochSeconds").number();
    return record;
}

}  // namespace orvinta
