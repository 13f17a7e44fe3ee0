/*
 * Reads the node's command line into a NodeOptions in one pass from left to right, then checks
 * that a key file and at least one peer were given. The result is an error text, or nothing on
 * success. Values are stored as they are read, so after an error the caller's object already holds
 * the options before the bad one.
 */
#include <charconv>

#include "WireGuardNode/Node.hpp"

namespace wireguard_node {

std::optional<std::string> parseNodeOptions(const std::vector<std::string>& arguments, NodeOptions& o) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        auto value = [&](std::string& out) -> bool {
            // Moves i onto the value, so that the loop's own ++i goes on behind it. Any next word
            // counts as the value, even one that begins with dashes.
            if (i + 1 >= arguments.size()) return false;
            out = arguments[++i];
            return true;
        };
        auto number = [&](auto& out, unsigned long long most) -> bool {
            std::string text;
            unsigned long long n = 0;
            if (!value(text)) return false;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
            // from_chars stops at the first character that is no digit, so the end pointer must
            // reach the end of the text: "80x" is refused, and so is 65536 where most is 65535.
            // out changes only after these checks.
            if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size() || n > most) return false;
            out = static_cast<std::remove_reference_t<decltype(out)>>(n);
            return true;
        };
        std::string text;
        bool ok = true;
        if (name == "--key-file") ok = value(o.keyFile);
        else if (name == "--listen-port") ok = number(o.listenPort, 65535);
        else if (name == "--tun") ok = value(o.tunName);
        else if (name == "--tun-address") ok = value(o.tunAddress);
        else if (name == "--mtu") ok = number(o.mtu, 65535) && o.mtu >= 576;
        else if (name == "--peer") {
            ok = value(text);
            if (ok) o.peers.push_back({text, {}});
        } else if (name == "--allowed-ip") {
            // An allowed address belongs to the peer named last before it, so one ahead of the
            // first --peer is refused.
            ok = value(text) && !o.peers.empty();
            if (ok) o.peers.back().allowedIps.push_back(text);
        } else if (name == "--hushveil-file") ok = value(o.hushveilFile);
        else if (name == "--drop-initiations") ok = number(o.dropInitiations, 1000000);
        else if (name == "--cookies") o.cookies = true;
        else if (name == "--under-load") ok = number(o.underLoadThreshold, 100000000);
        else if (name == "--silent") o.silent = true;
        else if (name == "--no-offload") o.offload = false;
        else return "unknown option " + name;
        if (!ok) return "option " + name + " needs a valid value";
    }
    if (o.keyFile.empty()) return "--key-file is required";
    if (o.peers.empty()) return "at least one --peer is required";
    return std::nullopt;
}

}  // namespace wireguard_node
