#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "CorvaneCore/CoreError.hpp"

namespace corvane {

// One resolved address, in numeric text form.
struct DNSRecord {
    std::string address;
    bool isIPv6 = false;

    DNSRecord() = default;
    DNSRecord(std::string address, bool isIPv6) : address(std::move(address)), isIPv6(isIPv6) {}

    bool operator==(const DNSRecord&) const = default;
};

// Host-name resolution with a deadline. Resolutions run one after the other
// on the resolver's own thread (hosts file, then the name servers of
// resolv.conf, through c-ares); the outcome reaches the caller on its queue.
class DNSResolver {
public:
    // The records in the order the name service gave them, or a
    // CorvaneCoreError: dnsResolver(failure) or dnsResolver(timeout).
    using Result = std::variant<std::vector<DNSRecord>, CorvaneCoreError>;
    using CompletionHandler = std::function<void(Result)>;

    // Calls `completionHandler` exactly once, on `queue`: with the records, or
    // with the timeout error once `timeoutMs` milliseconds have passed without
    // them (the running look-up is then cancelled and its answer dropped).
    static void resolve(const std::string& hostname, int timeoutMs, const boost::asio::any_io_executor& queue,
                        CompletionHandler completionHandler);

    // The mark (SO_MARK) every query socket carries from now on, so that the
    // tunnel's routing rules let the look-ups leave outside the tunnel, as
    // the provider's other sockets do; 0 for none (the start).
    static void setSocketMark(std::uint32_t mark);

    // Dotted quad of an address whose most significant byte comes first.
    static std::string stringFromIPv4(std::uint32_t address);
    // The address of a literal dotted quad, first number most significant;
    // nothing for any other text.
    static std::optional<std::uint32_t> ipv4FromString(std::string_view text);

    DNSResolver() = delete;
};

}  // namespace corvane
