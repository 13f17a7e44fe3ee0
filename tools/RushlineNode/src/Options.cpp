/*
 * Turns command-line arguments into settings and reports the first problem as text. One pass over
 * the arguments fills the caller's options, with small lambdas fetching and converting the value
 * that follows an option name. Checks that need the whole command line run after that pass, and
 * the authentication data is then loaded from its file.
 */
#include "RushlineNode/Node.hpp"

#include <charconv>
#include <fstream>
#include <iterator>

namespace rushline_node {

namespace {

// Decimal, or hexadecimal after "0x".
bool toNumber(std::string text, std::uint64_t& value) {
    int base = 10;
    // A bare "0x" leaves an empty string, which the return below rejects.
    if (text.rfind("0x", 0) == 0) text = text.substr(2), base = 16;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end-pointer check demands that the whole text is used: "12ms" parses 12 but stops at
    // "m", so it fails. Values beyond 64 bits fail through ec.
    return !text.empty() && result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

}  // namespace

// Returns an error message, or nullopt on success. Parsing starts at index 0, so the program name
// must not be in the list. Options not given keep the value the caller put in o, and an error can
// leave o partly filled.
std::optional<std::string> parseNodeOptions(const std::vector<std::string>& arguments, NodeOptions& o) {
    std::string authFile;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= arguments.size()) return false;
            // Advancing the loop's own index keeps the value from being read as the next option.
            // The reference called name was bound earlier and still refers to the option.
            out = arguments[++i];
            return true;
        };
        auto number = [&](auto& out) -> bool {
            std::string text;
            std::uint64_t n = 0;
            if (!value(text)) return false;
            if (!toNumber(text, n)) return false;
            // decltype(out) is a reference type here, so the reference is stripped to cast to the
            // field's own type.
            out = static_cast<std::remove_reference_t<decltype(out)>>(n);
            return true;
        };
        std::string text;
        bool ok = true;
        if (name == "--listen") ok = value(o.listen);
        else if (name == "--cert") ok = value(o.certificateFile);
        else if (name == "--key") ok = value(o.keyFile);
        else if (name == "--auth-file") ok = value(authFile);
        else if (name == "--no-udp") o.udp = false;
        else if (name == "--rx") ok = value(o.receiveRate);
        else if (name == "--flow-profile") ok = value(text), o.flowProfiles.push_back(text);
        else if (name == "--refuse-auth") o.refuseAuth = true;
        else if (name == "--refuse-status") ok = number(o.refuseStatus);
        else if (name == "--retry") o.retry = true;
        else if (name == "--version-negotiation") o.forceVersionNegotiation = true;
        else if (name == "--after-auth") ok = value(text), o.afterAuth.push_back(text);
        else if (name == "--drop-every") ok = number(o.dropEvery);
        else if (name == "--delay-ms") ok = number(o.delayMs);
        else if (name == "--alpn") ok = value(o.alpn);
        else if (name == "--refuse-migration") o.refuseMigration = true;
        else if (name == "--keylog") ok = value(o.keylogFile);
        else if (name == "--tls-priority") ok = value(o.tlsPriority);
        else if (name == "--max-streams") ok = number(o.maxStreams);
        else if (name == "--stream-window") ok = number(o.streamWindow);
        else if (name == "--connection-window") ok = number(o.connectionWindow);
        else if (name == "--idle-timeout-ms") ok = number(o.idleTimeoutMs);
        else if (name == "--gso") o.gso = true;
        else if (name == "--report-new-cids") o.reportNewConnectionIDs = true;
        else if (name == "--cid-limit") ok = number(o.connectionIDLimit);
        else if (name == "--verbose") o.verbose = true;
        else return "unknown option " + name;
        if (!ok) return "option " + name + " needs a valid value";
    }
    if (o.certificateFile.empty() || o.keyFile.empty()) return "--cert and --key are required";
    if (authFile.empty()) return "--auth-file is required";
    std::ifstream in(authFile, std::ios::binary);
    if (!in) return "cannot read " + authFile;
    // Only line endings at the very end are trimmed below; other bytes, spaces included, stay part
    // of the data.
    o.auth.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    while (!o.auth.empty() && (o.auth.back() == '\n' || o.auth.back() == '\r')) o.auth.pop_back();
    // Checked even without --refuse-auth, so the caller's initial value must also lie in 100 to
    // 999.
    if (o.refuseStatus < 100 || o.refuseStatus > 999) return "--refuse-status must be an HTTP status";
    return std::nullopt;
}

}  // namespace rushline_node
