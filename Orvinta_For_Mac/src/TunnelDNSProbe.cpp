/*
 * Checks that a DNS server answers through a tunnel by sending it one query for a fixed name over
 * UDP. The probe turns the server text into an endpoint, gets a socket bound to a tunnel
 * interface, sends the query and judges the first datagram that comes back. The reply is compared
 * with the query byte fields first, then its records are walked and must lead from the asked name
 * to an IPv4 address. Transport trouble is reported as a POSIX error, while a rejected reply and
 * an expired wait both give handshake_timeout. The parsing helpers keep no state and treat each
 * length and offset in the reply as unproven until checked.
 */
#include "Orvinta_For_Mac/TunnelDNSProbe.hpp"

// glibc's net/if.h before the linux/ headers.
#include <net/if.h>

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <set>

#include "Orvinta_For_Mac/SystemReply.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/Clock.hpp"
#include "platform/PlatformError.hpp"
#include "platform/SocketBinding.hpp"

namespace orvinta::TunnelDNSProbe {
namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

constexpr std::size_t headerBytes = 12;
constexpr auto probeTimeout = std::chrono::seconds(3);

// DNS numbers are big-endian: bytes 0x01 0x2C give 300. There is no bounds check, so the caller
// must know that offset + 1 lies inside the message.
std::uint16_t word(View message, std::size_t offset) {
    return static_cast<std::uint16_t>((message[offset] << 8) | message[offset + 1]);
}

platform::PlatformError posixError(int code) {
    return platform::PlatformError("NSPOSIXErrorDomain", code, std::string("DNS probe: ") + std::strerror(code));
}

APIProblem handshakeTimeout() { return APIProblem::local("handshake_timeout"); }

// The records after the question, checked as the reply rules say.
bool recordsPass(View reply, std::size_t position, const DNSName& question, std::size_t answers,
                 std::size_t authorities, std::size_t additional) {
    // aliases maps the owner of a CNAME record to its target, and addressed holds the owners of A
    // records. Both are filled from the answer section only.
    std::map<DNSName, DNSName> aliases;
    std::set<DNSName> addressed;
    const std::size_t total = answers + authorities + additional;
    for (std::size_t index = 0; index < total; ++index) {
        const auto owner = readName(reply, position);
        // Ten fixed bytes follow the owner: type, class, a four byte TTL and the data length. The
        // subtraction cannot wrap, because readName never gives an end beyond the message.
        if (!owner || reply.size() - owner->end < 10) return false;
        const std::size_t fixed = owner->end;
        const std::uint16_t type = word(reply, fixed);
        const std::uint16_t klass = word(reply, fixed + 2);
        const std::size_t length = word(reply, fixed + 8);
        const std::size_t data = fixed + 10;
        if (reply.size() - data < length) return false;
        const std::size_t dataEnd = data + length;
        // Type 41 is the EDNS OPT record, allowed here only in the additional section and with the
        // root as owner. Its TTL field is reused: the first byte extends the response code and the
        // second is the version, and both must be zero.
        if (type == 41) {
            if (index < answers + authorities) return false;
            if (!owner->name.labels.empty() || reply[fixed + 4] != 0 || reply[fixed + 5] != 0) return false;
        } else if (index < answers && klass == 1) {
            if (type == 5) {
                const auto target = readName(reply, data);
                // The target name has to fill the record data exactly. A compression pointer
                // inside it may still lead back to earlier bytes.
                if (!target || target->end != dataEnd) return false;
                const auto known = aliases.find(owner->name);
                // A repeated identical alias is accepted; two different targets for one owner make
                // the reply ambiguous and it is refused.
                if (known != aliases.end() && known->second != target->name) return false;
                aliases[owner->name] = target->name;
            } else if (type == 1) {
                if (length != 4) return false;
                addressed.insert(owner->name);
            }
        }
        // The declared length moves the walk on, so records of other types are skipped without
        // being understood.
        position = dataEnd;
    }
    if (position != reply.size()) return false;

    // Follows the aliases from the question. If the asked name points to b and b has an A record,
    // current ends as b and the reply passes. With a to b and b to a, the second insert into seen
    // fails and the reply is refused, as is a name that has both an alias and an address.
    DNSName current = question;
    std::set<DNSName> seen{current};
    for (std::size_t hops = 0;; ++hops) {
        const auto alias = aliases.find(current);
        if (alias == aliases.end()) break;
        if (addressed.contains(current)) return false;
        if (hops >= answers || !seen.insert(alias->second).second) return false;
        current = alias->second;
    }
    return addressed.contains(current);
}

// A tunnel interface that is up and routes to the server: a UDP socket
// bound to it and connected to port 53. ENETUNREACH when there is none.
int tunnelSocket(const boost::asio::ip::udp::endpoint& server) {
    const int family = server.address().is_v4() ? AF_INET : AF_INET6;
    // This socket carries no traffic; it only gives the interface ioctls a descriptor to work on.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) throw posixError(errno);
    std::vector<std::string> candidates;
    if (struct if_nameindex* names = ::if_nameindex()) {
        for (struct if_nameindex* entry = names; entry->if_index != 0; ++entry) {
            ifreq request{};
            std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", entry->if_name);
            if (::ioctl(probe, SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags & IFF_UP) == 0) continue;
            // ARPHRD_NONE means the device has no link-layer header, as with a tun interface.
            // Ethernet and loopback devices are left out by it.
            if (::ioctl(probe, SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_NONE) continue;
            candidates.emplace_back(entry->if_name);
        }
        ::if_freenameindex(names);
    }
    ::close(probe);
    // Stays in place when there are no candidates, so that case ends as ENETUNREACH. Otherwise the
    // last candidate's failure is the one thrown.
    int lastError = ENETUNREACH;
    for (const std::string& name : candidates) {
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) throw posixError(errno);
        if (const std::error_code bound = platform::bindSocketToDevice(fd, name.c_str())) {
            lastError = bound.value();
            ::close(fd);
            continue;
        }
        // Connecting a UDP socket sends nothing. It makes the kernel look up a route through the
        // bound device, and afterwards only datagrams from this server are delivered. The caller
        // owns the returned descriptor.
        if (::connect(fd, static_cast<const sockaddr*>(server.data()), static_cast<socklen_t>(server.size())) == 0)
            return fd;
        lastError = errno == ENETUNREACH || errno == EHOSTUNREACH ? ENETUNREACH : errno;
        ::close(fd);
    }
    throw posixError(lastError);
}

}  // namespace

const DNSName& probeName() {
    // The labels must be lower case, because readName lowers what it reads and the comparison is
    // exact.
    static const DNSName name{{"dns-probe", "example"}};
    return name;
}

// For dns-probe.example the result is 35 bytes: 12 of header, 1 + 9 and 1 + 7 for the labels, the
// closing zero, and four for type A and class IN. The header asks for recursion and announces one
// question. Labels must be 1 to 63 bytes long, since the length goes into a single byte unchecked.
std::vector<std::uint8_t> queryMessage(std::uint16_t identifier, const DNSName& name) {
    Bytes message{static_cast<std::uint8_t>(identifier >> 8), static_cast<std::uint8_t>(identifier), 0x01, 0x00, 0, 1,
                  0, 0, 0, 0, 0, 0};
    for (const std::string& label : name.labels) {
        message.push_back(static_cast<std::uint8_t>(label.size()));
        message.insert(message.end(), label.begin(), label.end());
    }
    message.insert(message.end(), {0, 0, 1, 0, 1});
    return message;
}

std::optional<ReadName> readName(View message, std::size_t offset) {
    ReadName result;
    std::set<std::size_t> visited;
    // Set at the first pointer only. The name then ends, for the caller, just after that pointer,
    // however far back the rest of it was read.
    std::optional<std::size_t> end;
    std::size_t wireLength = 1;
    std::size_t position = offset;
    // A name within 255 bytes has at most 127 labels and a closing zero, which fits in 128 steps
    // when no pointer is used. Pointers use up steps as well.
    for (int step = 0; step < 128; ++step) {
        if (position >= message.size() || !visited.insert(position).second) return std::nullopt;
        const std::uint8_t byte = message[position];
        if (byte >= 0xC0) {
            if (position + 1 >= message.size()) return std::nullopt;
            // The low six bits and the next byte form the offset: 0xC0 0x0C gives 12, the first
            // byte after the header.
            const std::size_t target = static_cast<std::size_t>(byte & 0x3F) * 256 + message[position + 1];
            // A target must lie after the header and before the pointer itself, so pointers only
            // lead backwards.
            if (target < headerBytes || target >= position) return std::nullopt;
            if (!end) end = position + 2;
            position = target;
            continue;
        }
        if (byte >= 0x40) return std::nullopt;
        if (byte == 0) {
            result.end = end.value_or(position + 1);
            return result;
        }
        if (message.size() - position - 1 < byte) return std::nullopt;
        // Counts the uncompressed form, starting from 1 for the closing zero, so pointers cannot
        // be used to build a name longer than 255 bytes.
        wireLength += 1 + byte;
        if (wireLength > 255) return std::nullopt;
        std::string label(reinterpret_cast<const char*>(message.data()) + position + 1, byte);
        // DNS names compare without regard to ASCII case, and a server may answer in another case
        // than it was asked.
        for (char& c : label)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        result.name.labels.push_back(std::move(label));
        position += 1 + byte;
    }
    return std::nullopt;
}

bool parseReply(View reply, View query, const DNSName& expected) {
    if (reply.size() < headerBytes || reply.size() > 65535 || query.size() < headerBytes || query.size() > 512)
        return false;
    if (word(reply, 0) != word(query, 0)) return false;
    // In turn: it must be a response, a standard query by opcode, and not truncated. The
    // authoritative and recursion-desired bits are free.
    if ((reply[2] & 0x80) == 0 || (reply[2] & 0x78) != 0 || (reply[2] & 0x02) != 0) return false;
    // The mask covers the reserved bit and the response code, so NXDOMAIN, code 3, fails here even
    // if records follow.
    if ((reply[3] & 0x4F) != 0) return false;
    if (word(reply, 4) != 1) return false;
    if (word(query, 4) != 1 || word(query, 6) != 0 || word(query, 8) != 0 || word(query, 10) != 0) return false;
    const auto asked = readName(query, headerBytes);
    // Exactly type and class may follow the name in the query. For the 35 byte query the name ends
    // at 31, which leaves the four.
    if (!asked || asked->name != expected || query.size() - asked->end != 4) return false;
    if (word(query, asked->end) != 1 || word(query, asked->end + 2) != 1) return false;
    const auto question = readName(reply, headerBytes);
    if (!question || question->name != asked->name || reply.size() - question->end < 4) return false;
    if (word(reply, question->end) != 1 || word(reply, question->end + 2) != 1) return false;
    const std::size_t answers = word(reply, 6);
    const std::size_t authorities = word(reply, 8);
    const std::size_t additional = word(reply, 10);
    // The counts are the sender's claim, so they are capped before the record loop trusts them. At
    // least one answer is needed for an address to be found.
    if (answers < 1 || answers > 64 || authorities > 64 || additional > 64 || answers + authorities + additional > 128)
        return false;
    return recordsPass(reply, question->end + 4, question->name, answers, authorities, additional);
}

boost::asio::awaitable<DNSProbeResult> run(std::string server, bool query, std::shared_ptr<Sleeper> sleeper) {
    (void)query;
    namespace ip = boost::asio::ip;
    auto executor = co_await boost::asio::this_coro::executor;
    if (!sleeper) sleeper = makeContinuousSleeper();
    ip::udp::endpoint endpoint;
    boost::system::error_code parsed;
    const ip::address address = ip::make_address(server, parsed);
    if (!parsed) {
        endpoint = ip::udp::endpoint(address, 53);
    } else {
        ip::udp::resolver resolver(executor);
        // Reached only when the text is not a numeric address. A failed lookup throws from the
        // await, and the first result is the one used.
        const auto results = co_await resolver.async_resolve(server, "53", boost::asio::use_awaitable);
        if (results.empty()) throw posixError(EHOSTUNREACH);
        endpoint = results.begin()->endpoint();
    }
    // A probe cancelled before it starts sends nothing.
    if (const auto state = co_await boost::asio::this_coro::cancellation_state;
        state.cancelled() != boost::asio::cancellation_type::none)
        std::rethrow_exception(SystemReply<DNSProbeResult>::cancellationError());
    const int fd = tunnelSocket(endpoint);
    // Shared with the completion handlers, which can still be pending when the wait for the reply
    // has ended. assign then makes the socket the owner of the descriptor.
    auto socket = std::make_shared<ip::udp::socket>(executor);
    socket->assign(endpoint.protocol(), fd);

    static thread_local std::mt19937 random{std::random_device{}()};
    const auto identifier = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 65535)(random));
    const auto message = std::make_shared<const Bytes>(queryMessage(identifier, probeName()));
    // Larger than any UDP payload, so a reply is not cut off by the buffer.
    const auto reply = std::make_shared<Bytes>(65536);

    using Box = SystemReply<DNSProbeResult>;
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    std::function<void(const std::shared_ptr<Box>&)> issue = [socket, message, reply](const std::shared_ptr<Box>& box) {
            // The handlers hold the buffers and the socket until the operations finish. The
            // receive starts after the send has succeeded, and only one datagram is read: a reply
            // that fails the check ends the probe instead of waiting for another.
            socket->async_send(boost::asio::buffer(*message), [socket, message, reply, box](boost::system::error_code error,
                                                                                             std::size_t) {
                if (error) return box->resumeFailure(std::make_exception_ptr(posixError(error.value())));
                socket->async_receive(boost::asio::buffer(*reply), [message, reply, box](boost::system::error_code error,
                                                                                          std::size_t received) {
                    if (error) return box->resumeFailure(std::make_exception_ptr(posixError(error.value())));
                    const View answer(reply->data(), received);
                    if (!parseReply(answer, *message, probeName()))
                        return box->resumeFailure(std::make_exception_ptr(handshakeTimeout()));
                    box->resumeSuccess(DNSProbeResult{Date::fromEpochSeconds(platform::systemClock().wall()), received,
                                                      message->size()});
                });
            });
        };
    boost::asio::awaitable<DNSProbeResult> probe =
        awaitSystemReply<DNSProbeResult>(probeTimeout, sleeper, std::move(issue), std::make_exception_ptr(handshakeTimeout()));
    // Captured rather than thrown so that the socket is closed after success, failure and timeout
    // alike. Closing cancels a receive that is still waiting and lets its handler release the
    // buffers.
    Captured<DNSProbeResult> outcome = co_await captureResult(std::move(probe));
    boost::system::error_code ignored;
    socket->close(ignored);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

}  // namespace orvinta::TunnelDNSProbe
