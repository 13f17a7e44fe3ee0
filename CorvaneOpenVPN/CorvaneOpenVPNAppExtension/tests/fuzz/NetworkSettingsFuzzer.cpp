// A push reply from the server merged with a local configuration: the builder
// never fails, routes nothing around the tunnel, gives the same settings on
// every call, and its settings survive the trip to the tunnel service.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/Log.hpp"
#include "CorvaneOpenVPNAppExtension/NetworkSettingsBuilder.hpp"
#include "CorvaneOpenVPNCore/ConfigurationParser.hpp"
#include "platform/PlatformError.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;

namespace {

// Adds up message lengths and prints nothing, so an input that logs heavily produces no output
// here.
class Sink : public LogDestination {
public:
    Sink() : LogDestination(LogLevel::verbose) {}
    void write(const LogEntry& entry) override { bytes += entry.message.size(); }
    std::size_t bytes = 0;
};

// The first byte picks the local side: pull masks, policies, DNS and proxy switches.
Configuration localFrom(std::uint8_t flags) {
    // Without fallbacks, a field not assigned below stays unset, including the cipher and digest.
    ConfigurationBuilder b(false);
    std::vector<PullMask> mask;
    if (flags & 0x01) mask.push_back(PullMask::routes);
    if (flags & 0x02) mask.push_back(PullMask::dns);
    if (flags & 0x04) mask.push_back(PullMask::proxy);
    // With none of the three low bits set, noPullMask stays unset instead of holding an empty
    // list.
    if (!mask.empty()) b.noPullMask = mask;
    if (flags & 0x08) b.routingPolicies = std::vector{RoutingPolicy::IPv4};
    // Runs after the 0x08 test and replaces its result, so flags 0x18 give both policies, while
    // 0x00 leaves them unset.
    if (flags & 0x10) b.routingPolicies = std::vector{RoutingPolicy::IPv4, RoutingPolicy::IPv6};
    // Bit 0x20 wins over 0x40: flags 0x60 select https, yet the TLS server name below is still
    // filled in.
    b.dnsProtocol = (flags & 0x20) ? DNSProtocol::https : (flags & 0x40) ? DNSProtocol::tls : DNSProtocol::plain;
    if (flags & 0x20) b.dnsHTTPSURL = URL::string("https://dns.example/dns-query");
    if (flags & 0x40) b.dnsTLSServerName = std::string("dns.example");
    b.dnsServers = std::vector<std::string>{"192.0.2.53", "2001:db8::53"};
    b.searchDomains = std::vector<std::string>{"local.example"};
    b.routes4 = std::vector{IPv4Settings::Route("192.168.7.0", "255.255.255.0", std::nullopt)};
    if (flags & 0x80) {
        b.isDNSEnabled = false;
        b.httpProxy = Proxy("proxy.local.example", 3128);
        b.mtu = 1400;
    }
    return b.build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A static local is initialised once per process, so repeated calls share one sink instead of
    // registering another for each input.
    static const auto sink = [] {
        auto s = std::make_shared<Sink>();
        log::addDestination(s);
        return s;
    }();
    // Must precede the next line, where size - 1 would wrap around for an empty input, and the
    // read of data[0].
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Empty pieces are kept: "a,,b" yields "a", "" and "b", and a one-byte input yields a single
    // empty piece.
    while (true) {
        const std::size_t comma = text.find(',', start);
        pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    Configuration pushed;
    try {
        pushed = ConfigurationParser::parsedFromLines(pieces, false, std::nullopt, std::nullopt, false).configuration;
    } catch (const ConfigurationError&) {
        // A rejected reply is a normal outcome. Other exception types are not caught, so they end
        // the run as a failure.
        return 0;
    }

    const NetworkSettingsBuilder builder("203.0.113.5", localFrom(data[0]), pushed);
    if ((builder.isIPv4Gateway() && pushed.ipv4() && !builder.hasGateway())) std::abort();
    const auto settings = builder.build();
    // Compares a second build with the first, which catches results that depend on state changed
    // by building.
    if (!(builder.build() == settings)) std::abort();
    // Both an unset list and an empty one pass; a single excluded route aborts.
    if (settings.ipv4Settings && settings.ipv4Settings->excludedRoutes && !settings.ipv4Settings->excludedRoutes->empty())
        std::abort();
    if (settings.ipv6Settings && settings.ipv6Settings->excludedRoutes && !settings.ipv6Settings->excludedRoutes->empty())
        std::abort();
    // Required whichever policies the flags picked, so an IPv4-only policy gets no exemption.
    if (builder.isIPv4Gateway() && !settings.ipv6Settings) std::abort();

    const std::string encoded = orvinta::platform::encodeNetworkSettings(settings);
    if (!(orvinta::platform::decodeNetworkSettings(encoded) == settings)) std::abort();
    return 0;
}
