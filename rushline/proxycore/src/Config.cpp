/*
 * Checks a Config in place and fills unset settings with defaults. The first bad field ends the
 * pass with a ConfigError that names it; fields handled before it keep their filled-in values, and
 * since the filled flag is set last, the next call checks everything again. The UDP session limit
 * is chosen apart from this, because it also depends on the flow profile.
 */
#include "rushline/proxycore/Config.hpp"

#include <stdexcept>

#include "rushline/proxycore/congestion/Choice.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/Protocol.hpp"

namespace orvinta::rushline::proxycore {

namespace {

void checkWindow(std::uint64_t& window, std::uint64_t fallback, const char* field) {
    if (window == 0) window = fallback;
    else if (window < configdefaults::minReceiveWindow) throw ConfigError(field, "must be at least 16384");
}

// Zero means unset and takes the fallback, which is not checked itself. Both bounds are inclusive,
// so with 4s to 120s exactly 120s passes.
void checkDuration(std::chrono::nanoseconds& value, std::chrono::nanoseconds fallback, std::chrono::nanoseconds min,
                   std::chrono::nanoseconds max, const char* field, const char* reason) {
    if (value.count() == 0) value = fallback;
    else if (value < min || value > max) throw ConfigError(field, reason);
}

}  // namespace

void verifyAndFill(Config& config) {
    using namespace configdefaults;
    // After one success later calls do nothing, so fields changed since then go unchecked.
    if (config.filled) return;
    // A nonzero timeout excludes FastOpen because fast open does not wait for the response while
    // dialing.
    if (config.TCPRequestTimeout.count() < 0 || config.TCPRequestTimeout > maxTCPRequestTimeout ||
        (config.TCPRequestTimeout.count() != 0 && config.FastOpen))
        throw ConfigError("TCPRequestTimeout", "must be between zero and 30s, without FastOpen");
    if (!config.ConnFactory) config.ConnFactory = std::make_shared<udpConnFactory>();
    if (!config.ServerAddr) throw ConfigError("ServerAddr", "must be set");
    auto& quic = config.QUICConfig;
    checkWindow(quic.InitialStreamReceiveWindow, streamReceiveWindow, "QUICConfig.InitialStreamReceiveWindow");
    checkWindow(quic.MaxStreamReceiveWindow, streamReceiveWindow, "QUICConfig.MaxStreamReceiveWindow");
    checkWindow(quic.InitialConnectionReceiveWindow, connectionReceiveWindow,
                "QUICConfig.InitialConnectionReceiveWindow");
    checkWindow(quic.MaxConnectionReceiveWindow, connectionReceiveWindow, "QUICConfig.MaxConnectionReceiveWindow");
    checkDuration(quic.MaxIdleTimeout, maxIdleTimeout, minIdleTimeout, maxMaxIdleTimeout, "QUICConfig.MaxIdleTimeout",
                  "must be between 4s and 120s");
    checkDuration(quic.KeepAlivePeriod, keepAlivePeriod, minKeepAlivePeriod, maxKeepAlivePeriod,
                  "QUICConfig.KeepAlivePeriod", "must be between 2s and 60s");
    try {
        config.CongestionConfig.Type = congestion::NormalizeType(config.CongestionConfig.Type);
    } catch (const std::invalid_argument& e) {
        throw ConfigError("CongestionConfig.Type", e.what());
    }
    // Compares the normalized type, so normalizing has to come first. For any other type the
    // profile stays as given, unchecked.
    if (config.CongestionConfig.Type == "bbr") {
        try {
            config.CongestionConfig.BBRProfile = congestion::ParseProfile(config.CongestionConfig.BBRProfile);
        } catch (const std::invalid_argument& e) {
            throw ConfigError("CongestionConfig.BBRProfile", e.what());
        }
    }
    config.filled = true;
}

// The bounded limit needs both the local switch and the node's "bounded-v1"; either one alone
// leaves MaxUDPSessions in force.
std::int64_t udpSessionLimit(const Config& config, std::string_view flowProfile) {
    if (config.OrvintaBoundedUDP && flowProfile == flowProfileBounded) return configdefaults::boundedUDPSessions;
    return config.MaxUDPSessions;
}

}  // namespace orvinta::rushline::proxycore
