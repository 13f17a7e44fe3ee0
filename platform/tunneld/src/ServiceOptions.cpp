/*
 * Turns the daemon's argument list into one of three results: filled options, the usage text, or
 * an error message. Arguments are read left to right as a flag followed by its value, and the
 * first one that is refused ends the parse, so the caller never gets half-read options. Flags that
 * are absent leave the defaults of ServiceOptions in place, and a repeated flag takes its last
 * value.
 */
#include "tunneld/ServiceOptions.hpp"

#include <charconv>
#include <optional>

namespace orvinta::tunneld {
namespace {

constexpr const char* usage =
    "usage: orvinta-tunneld [--socket PATH] [--state-dir DIR] [--providers DIR] [--provider-user NAME]\n"
    "                       [--fwmark N] [--table N] [--log-level error|warning|info|debug]\n"
    "                       [--group NAME|GID] [--client-timeout SECONDS]\n"
    "                       [--charon PATH] [--ikev2-trust DIR] [--ikev2-dpd-seconds N]\n"
    "                       [--ikev2-retransmit-tries N] [--ikev2-retransmit-timeout N]\n";

// Reads decimal, or hexadecimal after 0x: "51820" gives 51820 and "0x10" gives 16. A leading zero
// does not mean octal, so "010" is 10. Zero counts as no number, which lets the callers treat an
// empty result as the one failure.
std::optional<std::uint32_t> parseNumber(const std::string& text) {
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Comparing `end` with the end of the text refuses trailing characters such as "30s", which
    // from_chars alone would accept as 30. A value beyond 32 bits, such as 4294967296, arrives
    // here as an error.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || value == 0) return std::nullopt;
    return value;
}

}  // namespace

std::variant<ServiceOptions, CommandLineHelp, CommandLineError> parseCommandLine(const std::vector<std::string>& arguments) {
    ServiceOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        if (flag == "--help" || flag == "-h") return CommandLineHelp{usage};
        // Help is handled above because it takes no value. This test comes before the flag is
        // recognised, so an unknown flag in last place is reported as missing its value.
        if (i + 1 >= arguments.size()) return CommandLineError{"missing value after " + flag};
        // Takes the next argument whatever it looks like: in "--socket --table", the second flag
        // becomes the socket's value and fails the absolute path test.
        const std::string& value = arguments[++i];
        if (flag == "--charon" || flag == "--ikev2-trust") {
            if (value.empty() || value.front() != '/') return CommandLineError{flag + " needs an absolute path"};
            (flag == "--charon" ? options.charonProgram : options.ikev2TrustFolder) = value;
        } else if (flag == "--ikev2-dpd-seconds" || flag == "--ikev2-retransmit-tries" || flag == "--ikev2-retransmit-timeout") {
            const auto number = parseNumber(value);
            if (!number) return CommandLineError{flag + " needs a number above 0, not \"" + value + "\""};
            if (flag == "--ikev2-dpd-seconds") options.ikev2DeadPeerSeconds = *number;
            if (flag == "--ikev2-retransmit-tries") options.ikev2RetransmitTries = *number;
            if (flag == "--ikev2-retransmit-timeout") options.ikev2RetransmitTimeout = *number;
        } else if (flag == "--socket" || flag == "--state-dir" || flag == "--providers") {
            if (value.empty() || value.front() != '/') return CommandLineError{flag + " needs an absolute path"};
            if (flag == "--socket") options.socketPath = value;
            if (flag == "--state-dir") options.stateFolder = value;
            if (flag == "--providers") options.providersFolder = value;
        } else if (flag == "--fwmark" || flag == "--table") {
            const auto number = parseNumber(value);
            if (!number) return CommandLineError{flag + " needs a number above 0, not \"" + value + "\""};
            // The kernel's own tables (default, main, local) are never the tunnel's.
            if (flag == "--table" && *number >= 253 && *number <= 255) {
                // The comparison uses the parsed number, so "--table 0xfe" is refused as 254 just
                // as the decimal form is.
                return CommandLineError{"--table cannot name the kernel's table " + value};
            }
            (flag == "--fwmark" ? options.fwmark : options.table) = *number;
        } else if (flag == "--provider-user") {
            if (value.empty()) return CommandLineError{"--provider-user needs a user name"};
            options.providerUser = value;
        } else if (flag == "--group") {
            if (value.empty()) return CommandLineError{"--group needs a group name or number"};
            options.controlGroup = value;
        } else if (flag == "--client-timeout") {
            const auto number = parseNumber(value);
            if (!number) return CommandLineError{flag + " needs a number above 0, not \"" + value + "\""};
            options.clientTimeout = std::chrono::seconds(*number);
        } else if (flag == "--log-level") {
            const auto level = parseLogLevel(value);
            if (!level) return CommandLineError{"unknown log level \"" + value + "\""};
            options.logLevel = *level;
        } else {
            return CommandLineError{"unknown option " + flag};
        }
    }
    return options;
}

}  // namespace orvinta::tunneld
