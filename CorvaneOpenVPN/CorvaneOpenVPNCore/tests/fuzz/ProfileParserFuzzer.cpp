// Profile text and pushed option lists from outside: the parser must refuse
// what it cannot use with its own error, never crash, and what it accepts must
// survive the JSON coding and the log text. A profile with an encrypted key is
// also parsed with a passphrase.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/Log.hpp"
#include "CorvaneOpenVPNCore/ConfigurationParser.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;

namespace {

class Sink : public LogDestination {
public:
    Sink() : LogDestination(LogLevel::verbose) {}
    void write(const LogEntry& entry) override { bytes += entry.message.size(); }
    std::size_t bytes = 0;
};

const std::optional<std::string> fuzzPassphrase = "fuzz-passphrase";

bool proxyHasColon(const std::optional<Proxy>& proxy) {
    return proxy && proxy->address.find(':') != std::string::npos;
}

void checkAccepted(const Configuration& configuration, bool roundTrips) {
    configuration.logLines(false);
    if (configuration.remotes()) configuration.logLines(true);
    configuration.pullMask();
    configuration.processedRemotes();
    // A proxy address with a colon has no readable text form; everything else reads back.
    if (!roundTrips || proxyHasColon(configuration.httpProxy()) || proxyHasColon(configuration.httpsProxy())) return;
    const std::string json = orvinta::JSON::encoder().encode(configuration);
    if (!(orvinta::JSON::decoder().decode<Configuration>(json) == configuration)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto sink = [] {
        auto s = std::make_shared<Sink>();
        log::addDestination(s);
        return s;
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    try {
        const auto result = ConfigurationParser::parsedFromContents(text, std::nullopt, std::nullopt, true);
        checkAccepted(result.configuration, true);
    } catch (const ConfigurationError&) {
    }
    // An encrypted private key is read only with a passphrase: parse once more
    // with the one the seeds' keys were encrypted with.
    if (text.find("ENCRYPTED") != std::string_view::npos) {
        try {
            const auto result = ConfigurationParser::parsedFromContents(text, fuzzPassphrase, std::nullopt, true);
            checkAccepted(result.configuration, true);
        } catch (const ConfigurationError&) {
        }
    }

    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    try {
        const auto result = ConfigurationParser::parsedFromLines(pieces, false, std::nullopt, std::nullopt, false);
        checkAccepted(result.configuration, false);
    } catch (const ConfigurationError&) {
    }
    ConfigurationParser::maskingAuthTokens(text);
    return 0;
}
