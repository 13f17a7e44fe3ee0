/*
 * Bridges the system's packet flow and a country-routing device inside the engine, which is
 * addressed by a numeric handle and two channels, system and VPN. Packets read from the flow are
 * pushed into the system channel, and what the device returns there is written back to the flow;
 * the VPN channel exchanges packets with a tunnel session through a read handler or receiver and
 * writePackets. Holds keep packets waiting while the device is full, and blocking readers drain
 * it. The create call must succeed first, then start or setReadHandler sets both directions going,
 * and close ends them. The closed flag, counters, readers and holds are shared between threads
 * under lock_.
 */
#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/UUID.hpp"
#include "platform/Files.hpp"

namespace orvinta::tunnel {

namespace asio = boost::asio;
using platform::NEPacketTunnelNetworkSettings;

namespace {

// The channel number tells countryPush and countryRead which side of the device a packet belongs
// to.
constexpr std::int32_t kSystemChannel = 0;
constexpr std::int32_t kVPNChannel = 1;
constexpr std::ptrdiff_t kPipeBufferSize = 9000;
// The longest wait asked of one blocking countryRead. Between reads readEngine looks again at
// whether the pipe is still there and open, so a quiet channel does not put that check off for
// good.
constexpr std::int32_t kPipeReadTimeoutMS = 1000;
// The device's system-side packets at most that reach the flow in one write.
constexpr BlockingPacketReader::Limits kSystemDeliveryLimits{64, 256 * 1024};
// The one countryPush code that means "try again later": pushInto reports it as full and the
// packet stays in the hold. Other negative codes count as refusals.
constexpr std::int32_t kQueueFull = -5;
// Packets of the VPN side waiting for room in the device at once: its
// senders (the kit's session, the engine's reader) do not wait for it.
constexpr std::size_t kHeldVPNPackets = 1024;
// Bounds one read of the system flow (64 packets by default).
constexpr std::size_t kHeldSystemPackets = 1024;
// Returned by readEngine itself, without asking the device, once the pipe is gone or closed.
constexpr std::int32_t kReaderStop = -2;

// Command codes for countryCommand. Stats and replace go through command, which refuses a closed
// pipe; stop is sent by close directly.
constexpr std::int32_t kCommandStop = 0;
constexpr std::int32_t kCommandStats = 1;
constexpr std::int32_t kCommandReplace = 3;

// The IP version is the high half of the first byte: 0x45 >> 4 gives 4 and 0x60 >> 4 gives 6. An
// empty packet gives 0 and so matches neither family.
int version(const std::vector<std::uint8_t>& packet) { return packet.empty() ? 0 : packet[0] >> 4; }

// Reads errno, so it has to run straight after the failed call, before any cleanup that could
// overwrite it.
std::system_error lastSystemError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

// A fresh name in the temporary directory.
std::filesystem::path policyPath() {
    return std::filesystem::temp_directory_path() / (std::string(kCountryPolicyFilePrefix) + UUID::random().uuidString());
}

// Uses the overload that reports through an error code, so it can run inside a catch block or
// ahead of a throw without replacing the error under way.
void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Builds the JSON that both the start and the replace command carry. It dereferences
// session.connection, so sendRoutingDocument checks that first. The policy itself is not in the
// text: the document names an open descriptor and the policy's hash, and the descriptor number is
// valid just as long as the caller keeps it open.
nlohmann::json routingDocument(const VerifiedCountryRouting& routing, const VPNSession& session,
                               const ServerSample& sample, int policyFD) {
    const Connection& connection = *session.connection;
    return nlohmann::json{
        {"mode", "packet_bridge"},
        {"protocol", session.protocol},
        {"session_id", session.id},
        {"revision", session.revision},
        {"lease_expires_at", rfc3339::format(session.lease_expires_at)},
        {"entitlement_expires_at", rfc3339::format(session.entitlement_expires_at)},
        {"server_time", rfc3339::format(sample.serverTime)},
        {"round_trip_ms", sample.roundTripMS},
        {"connection",
         {{"mtu", connection.mtu},
          {"tunnel_addresses", connection.tunnel_addresses},
          {"dns_servers", connection.dns_servers},
          {"allowed_ips", nlohmann::json::array({"0.0.0.0/0"})}}},
        {"routing",
         {{"environment", routing.selection.environment},
          {"direct_country_code", routing.policy.direct_country_code},
          {"version", routing.policy.version},
          {"policy_sha256", routing.selection.policy_sha256},
          {"policy_fd", static_cast<std::int32_t>(policyFD)}}}};
}

// The handle arrives as decimal text and must be consumed to its last character. "42" gives 42,
// while "42x", "-1", an empty string or a value above 64 bits throws.
std::uint64_t startHandle(const EngineReply& reply) {
    const auto found = reply.find("handle");
    if (found == reply.end() || !found->is_string()) throw APIProblem::local("engine_unavailable");
    const std::string& text = found->get_ref<const std::string&>();
    std::uint64_t value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit and still reports success, so
    // the end pointer has to be compared as well.
    if (text.empty() || status != std::errc() || end != text.data() + text.size()) {
        throw APIProblem::local("engine_unavailable");
    }
    return value;
}

}  // namespace

// Handed to countryStart with a null context. It ignores both arguments, so nothing has to outlive
// the start call on its behalf.
std::int32_t countryProtectCallback(std::int32_t, void*) { return 1; }

CountryRoutingPipe::CountryRoutingPipe(std::shared_ptr<platform::NEPacketTunnelFlow> flow, const EngineFunctions& engine)
    : flow_(std::move(flow)), engine_(engine) {}

// Builds the pipe and starts the device in one step, so a caller gets either a pipe with a valid
// handle or an exception. While starting, closed_ stays true: if anything throws, the destructor's
// close returns at once and sends no stop command for a handle that was not received.
std::shared_ptr<CountryRoutingPipe> CountryRoutingPipe::create(std::shared_ptr<platform::NEPacketTunnelFlow> flow,
                                                               const VerifiedCountryRouting& routing,
                                                               const VPNSession& session, const ServerSample& sample,
                                                               const EngineFunctions& engine) {
    std::shared_ptr<CountryRoutingPipe> pipe(new CountryRoutingPipe(std::move(flow), engine));
    // Nothing to stop until the device answers with its handle.
    pipe->closed_ = true;
    if (!session.connection) throw APIProblem::local("config_unsupported");
    // Keeps the address without its prefix length, because rewriteNetworkSettings compares against
    // plain addresses. Without a slash, find returns npos and substr keeps the whole string.
    for (const std::string& address : session.connection->tunnel_addresses) {
        pipe->addresses_.push_back(address.substr(0, address.find('/')));
    }
    pipe->dns_ = session.connection->dns_servers;
    const EngineReply reply = pipe->startEngine(routing, session, sample);
    // The handle is stored before closed_ is cleared, since an open pipe is one whose handle may
    // be used.
    pipe->handle_ = startHandle(reply);
    pipe->closed_ = false;
    return pipe;
}

CountryRoutingPipe::~CountryRoutingPipe() { close(); }

EngineReply CountryRoutingPipe::startEngine(const VerifiedCountryRouting& routing, const VPNSession& session,
                                            const ServerSample& sample) {
    return sendRoutingDocument(routing, session, sample, false);
}

// Sends a new policy to the running device. It goes through the same checks and file hand-over as
// the start, but by way of command, so a closed pipe throws tunnel_unavailable.
EngineReply CountryRoutingPipe::replacePolicy(const VerifiedCountryRouting& routing, const VPNSession& session,
                                              const ServerSample& sample) {
    return sendRoutingDocument(routing, session, sample, true);
}

// Hands the policy to the engine as an open descriptor to a short-lived file. The descriptor stays
// open across the engine call, then it is closed and the file removed whether or not the call
// succeeded. A failure in the call is kept aside until that cleanup is done.
EngineReply CountryRoutingPipe::sendRoutingDocument(const VerifiedCountryRouting& routing, const VPNSession& session,
                                                    const ServerSample& sample, bool replace) {
    // The order matters: the optional country code is tested before it is dereferenced. The
    // selected code has to equal the policy's own, and expiry is judged by the server's time from
    // the sample rather than the local clock. A policy expiring exactly at that time is already
    // refused.
    const bool usable = session.connection && !session.return_path && routing.selection.direct_country_code &&
                        *routing.selection.direct_country_code == routing.policy.direct_country_code &&
                        routing.policy.expires_at > sample.serverTime;
    if (!usable) throw APIProblem::local("routing_mode_unsupported");

    const std::filesystem::path path = policyPath();
    // The file appears whole or not at all.
    platform::files::writeAtomically(
        path, std::string_view(reinterpret_cast<const char*>(routing.envelope.data()), routing.envelope.size()));
    // Narrows the file to reading and writing by its owner before its descriptor is handed over.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        // The error is captured before the removal, which may change errno.
        const std::system_error error = lastSystemError("policy file permissions");
        removeQuietly(path);
        throw error;
    }
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const std::system_error error = lastSystemError("policy file open");
        removeQuietly(path);
        throw error;
    }
    std::string text;
    // Formatting and dumping can throw, and at this point the descriptor and the file both need
    // releasing.
    try {
        text = routingDocument(routing, session, sample, fd).dump();
    } catch (...) {
        ::close(fd);
        removeQuietly(path);
        throw;
    }

    std::exception_ptr failure;
    EngineReply reply;
    try {
        // The start bypasses command because the pipe still counts as closed then, and command
        // would throw.
        if (replace) {
            reply = command(kCommandReplace, text);
        } else {
            reply = parseEngineReply(engine_.countryStart(text.data(), text.size(), &countryProtectCallback, nullptr),
                                     engine_.freeString);
        }
    } catch (...) {
        // Caught rather than let through, so that the one cleanup below serves success and failure
        // alike.
        failure = std::current_exception();
    }
    ::close(fd);
    removeQuietly(path);
    if (failure) std::rethrow_exception(failure);
    return reply;
}

// Sends one command to the device and parses the answer, which parseEngineReply also frees.
// Without a body the engine receives a null pointer and length 0.
EngineReply CountryRoutingPipe::command(std::int32_t code, const std::optional<std::string>& body) {
    if (isClosed()) throw APIProblem::local("tunnel_unavailable");
    const char* data = body ? body->data() : nullptr;
    const std::size_t length = body ? body->size() : 0;
    return parseEngineReply(engine_.countryCommand(handle_, code, data, length), engine_.freeString);
}

EngineReply CountryRoutingPipe::stats() {
    // The device is asked before lock_ is taken: command locks it itself through isClosed, and the
    // engine call then does not hold up threads that are counting packets.
    EngineReply reply = command(kCommandStats, std::nullopt);
    std::lock_guard guard(lock_);
    // The pipe's own counters are added to the device's reply as decimal strings, overwriting any
    // fields of the same name.
    reply["system_input_packets"] = std::to_string(inputPackets_);
    reply["system_accepted_packets"] = std::to_string(acceptedPackets_);
    reply["encrypted_output_packets"] = std::to_string(encryptedPackets_);
    reply["system_output_packets"] = std::to_string(outputPackets_);
    reply["system_ipv4_packets"] = std::to_string(inputIPv4_);
    reply["system_ipv6_packets"] = std::to_string(inputIPv6_);
    reply["last_push_result"] = std::to_string(lastPushResult_);
    return reply;
}

// Works on a copy of the settings and returns it changed. The IPv4 addresses must equal the
// session's, in the same order, or it throws; the routes and DNS settings are then replaced rather
// than merged.
NEPacketTunnelNetworkSettings CountryRoutingPipe::rewriteNetworkSettings(NEPacketTunnelNetworkSettings settings) const {
    if (!settings.ipv4Settings || settings.ipv4Settings->addresses != addresses_) {
        throw APIProblem::local("config_unsupported");
    }
    settings.ipv4Settings->includedRoutes = std::vector<platform::NEIPv4Route>{platform::NEIPv4Route::defaultRoute()};
    // Both directions of the choice are left to the device: everything is routed in, and
    // exclusions set earlier are cleared.
    settings.ipv4Settings->excludedRoutes = std::vector<platform::NEIPv4Route>{};
    platform::NEIPv6Settings v6({"fd7c:41e2:9a3b:5c00::2"}, {128});
    // The IPv6 default route brings IPv6 traffic into the tunnel as well, instead of letting it go
    // past it. Towards the system, deliverSystem passes on IPv4 alone.
    v6.includedRoutes = std::vector<platform::NEIPv6Route>{platform::NEIPv6Route::defaultRoute()};
    settings.ipv6Settings = std::move(v6);
    platform::NEDNSSettings dns(dns_);
    dns.matchDomains = std::vector<std::string>{""};
    settings.dnsSettings = std::move(dns);
    return settings;
}

// --- System side -------------------------------------------------------------

// Pushes into one channel of the device. The system side skips a packet the
// device refuses; on the VPN side a refusal ends the write it came with.
PacketHold::Offered CountryRoutingPipe::pushInto(const std::weak_ptr<CountryRoutingPipe>& weak, std::int32_t channel,
                                                 std::span<const Packet> waiting) {
    // Locks the weak pointer for the length of the push. A pipe that is gone or closed reports
    // failed with nothing taken.
    const std::shared_ptr<CountryRoutingPipe> pipe = weak.lock();
    if (!pipe || pipe->isClosed()) return {0, PacketHold::Status::failed};
    std::size_t next = 0;
    for (; next < waiting.size(); ++next) {
        const Packet& packet = waiting[next];
        // The index returned is the number of packets dealt with. If the third of five meets a
        // full queue, the result is 2 and full, so that third packet is the first to be offered
        // again.
        const std::int32_t code = pipe->engine_.countryPush(pipe->handle_, channel, packet.data(), packet.size());
        if (channel == kSystemChannel) {
            std::lock_guard guard(pipe->lock_);
            pipe->lastPushResult_ = code;
            // Counts code 0 alone. A packet skipped on the system side moves the index on but does
            // not count as accepted.
            if (code == 0) ++pipe->acceptedPackets_;
        }
        if (code == kQueueFull) return {next, PacketHold::Status::full};
        if (code < 0 && channel == kVPNChannel) return {next, PacketHold::Status::refused};
    }
    return {next, PacketHold::Status::room};
}

// Creates both holds with weak references, since the pipe owns them and a strong one would form a
// cycle that keeps the destructor from running. Holds already in place are kept, so installing
// another reader does not lose waiting packets.
void CountryRoutingPipe::makeHolds(const asio::any_io_executor& executor) {
    std::weak_ptr<CountryRoutingPipe> weak = weak_from_this();
    // The system side holds one read of the flow at a time: the next read
    // waits until the device has taken it all.
    auto system = PacketHold::create(
        executor, [weak](std::span<const Packet> waiting) { return pushInto(weak, kSystemChannel, waiting); },
        kHeldSystemPackets);
    auto vpn = PacketHold::create(
        executor, [weak](std::span<const Packet> waiting) { return pushInto(weak, kVPNChannel, waiting); },
        kHeldVPNPackets);
    std::lock_guard guard(lock_);
    if (closed_) return;
    if (!systemHold_) systemHold_ = std::move(system);
    if (!vpnHold_) vpnHold_ = std::move(vpn);
}

// Starts the system direction once per pipe; later calls return at started_. The holds must exist
// by then, because pushSystemPackets gives up without asking for another read when it finds none.
void CountryRoutingPipe::pumpSystemPackets(const asio::any_io_executor& executor) {
    {
        std::lock_guard guard(lock_);
        if (closed_ || started_) return;
        started_ = true;
    }
    if (!isClosed()) requestSystemPackets();

    std::weak_ptr<CountryRoutingPipe> weak = weak_from_this();
    auto reader = std::make_unique<BlockingPacketReader>(
        executor, kPipeBufferSize,
        [weak](std::uint8_t* buffer, std::size_t capacity) {
            // The first read function waits for a packet up to the timeout. The second passes a
            // timeout of 0, to pick up what is ready without waiting.
            return readEngine(weak, kSystemChannel, buffer, capacity, kPipeReadTimeoutMS);
        },
        [weak](std::uint8_t* buffer, std::size_t capacity) { return readEngine(weak, kSystemChannel, buffer, capacity, 0); },
        kSystemDeliveryLimits, [weak](BlockingPacketReader::Batch packets) { return deliverSystem(weak, std::move(packets)); });
    std::lock_guard guard(lock_);
    // The pipe may have been closed while the reader was being built. Storing it then would leave
    // it running, as close has already collected the readers.
    if (closed_) {
        reader->cancel();
    } else {
        systemReader_ = std::move(reader);
    }
}

// Asks the flow for one batch. The cycle goes on from the callback: the batch goes to the hold,
// and once the device has taken it the next read is requested.
void CountryRoutingPipe::requestSystemPackets() {
    if (!flow_) return;
    std::weak_ptr<CountryRoutingPipe> weak = weak_from_this();
    flow_->readPackets([weak](std::vector<Packet> packets, std::vector<std::int32_t>) {
        const std::shared_ptr<CountryRoutingPipe> pipe = weak.lock();
        if (!pipe || pipe->isClosed()) return;
        pipe->pushSystemPackets(std::move(packets));
    });
}

// While the device's queue is full the rest of the read waits and the flow
// is not read again, so the kernel holds the senders back instead of the
// pipe dropping their segments.
void CountryRoutingPipe::pushSystemPackets(std::vector<Packet> packets) {
    std::shared_ptr<PacketHold> hold;
    {
        std::lock_guard guard(lock_);
        inputPackets_ += packets.size();
        for (const Packet& packet : packets) {
            // Packets of neither version still count in inputPackets_, so the two family counters
            // may add up to less than the total.
            if (version(packet) == 4) ++inputIPv4_;
            if (version(packet) == 6) ++inputIPv6_;
        }
        hold = systemHold_;
    }
    if (!hold) return;
    std::weak_ptr<CountryRoutingPipe> weak = weak_from_this();
    const bool added = hold->add(std::move(packets), [weak](bool taken) {
        const std::shared_ptr<CountryRoutingPipe> pipe = weak.lock();
        // The next read is requested here and not on arrival, which is what keeps to one batch at
        // a time.
        if (taken && pipe && !pipe->isClosed()) pipe->requestSystemPackets();
    });
    // A batch the hold does not accept is dropped, but the next read is still requested; otherwise
    // the system direction would stand still from then on.
    if (!added && !isClosed()) requestSystemPackets();
}

asio::awaitable<void> CountryRoutingPipe::deliverSystem(std::weak_ptr<CountryRoutingPipe> weak,
                                                       BlockingPacketReader::Batch packets) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    const std::shared_ptr<CountryRoutingPipe> pipe = weak.lock();
    if (!pipe || pipe->isClosed() || !pipe->flow_) co_return;
    // Everything but IPv4 is removed, since the whole batch is written with the IPv4 family. Empty
    // packets have version 0 and go too.
    std::erase_if(packets, [](const Packet& packet) { return version(packet) != 4; });
    if (packets.empty()) co_return;
    // Only the pipe writes the flow while it runs: what the flow counts as
    // dropped meanwhile is this batch's.
    const std::uint64_t droppedBefore = pipe->flow_->droppedWrites();
    const std::vector<std::int32_t> families(packets.size(), platform::kPacketFamilyIPv4);
    const bool all = pipe->flow_->writePackets(packets, families);
    // The flow reports drops as a running total, so the difference belongs to this batch. With 10
    // packets and a total going from 7 to 9, 2 were dropped and 8 are counted. The cap keeps the
    // subtraction below from wrapping.
    const std::uint64_t dropped = all ? 0 : std::min<std::uint64_t>(pipe->flow_->droppedWrites() - droppedBefore, packets.size());
    std::lock_guard guard(pipe->lock_);
    pipe->outputPackets_ += packets.size() - dropped;
}

// --- VPN side ----------------------------------------------------------------

std::int64_t CountryRoutingPipe::readEngine(const std::weak_ptr<CountryRoutingPipe>& weak, std::int32_t channel,
                                            std::uint8_t* buffer, std::size_t capacity, std::int32_t timeoutMS) {
    std::uint64_t handle = 0;
    const EngineFunctions* engine = nullptr;
    {
        // Not held through the blocking read.
        const std::shared_ptr<CountryRoutingPipe> pipe = weak.lock();
        if (!pipe || pipe->isClosed()) return kReaderStop;
        handle = pipe->handle_;
        engine = &pipe->engine_;
    }
    const std::int32_t count = engine->countryRead(handle, channel, buffer, capacity, timeoutMS);
    if (count >= 0) return count;
    const std::shared_ptr<CountryRoutingPipe> pipe = weak.lock();
    if (!pipe || pipe->isClosed()) return count;
    // A negative result need not mean the end: if the device still reports itself running, 0 is
    // returned in its place. If the status cannot be had, or says something else, the original
    // code is returned.
    try {
        const EngineReply reply = pipe->stats();
        const auto state = reply.find("state");
        if (state != reply.end() && state->is_string() && state->get<std::string>() == "running") return 0;
    } catch (...) {
    }
    return count;
}

// Installs the VPN-side reader, replacing an earlier one, and then makes sure the system side
// runs. The holds come first because both directions rely on them.
void CountryRoutingPipe::installEngineReader(const asio::any_io_executor& executor, BlockingPacketReader::Deliver deliver) {
    std::weak_ptr<CountryRoutingPipe> weak = weak_from_this();
    makeHolds(executor);
    auto reader = std::make_shared<BlockingPacketReader>(
        executor, kPipeBufferSize,
        [weak](std::uint8_t* buffer, std::size_t capacity) {
            return readEngine(weak, kVPNChannel, buffer, capacity, kPipeReadTimeoutMS);
        },
        std::move(deliver));
    std::shared_ptr<BlockingPacketReader> earlier;
    {
        std::lock_guard guard(lock_);
        if (closed_) {
            reader->cancel();
            earlier = std::move(reader);
        } else {
            earlier = std::exchange(engineReader_, std::move(reader));
        }
    }
    // Cancelled after lock_ is released. This covers the reader being replaced as well as a new
    // one that found the pipe closed.
    if (earlier) earlier->cancel();
    pumpSystemPackets(executor);
}

void CountryRoutingPipe::start(asio::any_io_executor executor, Deliver deliver) {
    std::weak_ptr<CountryRoutingPipe> weak = weak_from_this();
    installEngineReader(executor, [weak, deliver = std::move(deliver)](BlockingPacketReader::Batch packets) {
        return deliverEngine(weak, deliver, std::move(packets));
    });
}

// Checks and counts under one lock, so nothing is counted once close has set the flag. A false
// result tells the delivery to stop.
bool CountryRoutingPipe::countEncrypted(std::size_t count) {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    encryptedPackets_ += count;
    return true;
}

// The receiver has each packet in turn, as long as the pipe is open.
asio::awaitable<void> CountryRoutingPipe::deliverEngine(std::weak_ptr<CountryRoutingPipe> weak, Deliver receiver,
                                                        BlockingPacketReader::Batch packets) {
    for (Packet& packet : packets) {
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        // The strong reference ends with this statement, so a receiver that takes long does not
        // keep the pipe alive. Counting one by one leaves out packets dropped after a close.
        if (const auto pipe = weak.lock(); !pipe || !pipe->countEncrypted(1)) co_return;
        if (!receiver) co_return;
        // Awaited before the next packet is looked at, which keeps the order and lets a slow
        // receiver hold back the batch.
        asio::awaitable<void> received = receiver(std::move(packet));
        co_await std::move(received);
    }
}

void CountryRoutingPipe::setReadHandler(asio::any_io_executor queue, ReadHandler handler) {
    // The handler lives in a shared box, so each delivery copies a pointer instead of the handler.
    auto box = std::make_shared<Handler>(Handler{std::move(handler)});
    std::weak_ptr<CountryRoutingPipe> weak = weak_from_this();
    installEngineReader(queue,
                        [weak, box](BlockingPacketReader::Batch packets) { return deliverKit(weak, box, std::move(packets)); });
}

// Runs on the kit's queue, so the handler has had the packets when it ends.
asio::awaitable<void> CountryRoutingPipe::deliverKit(std::weak_ptr<CountryRoutingPipe> weak, std::shared_ptr<Handler> handler,
                                                     BlockingPacketReader::Batch packets) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    // Unlike deliverEngine, this hands over the batch as a whole, so it is counted whole.
    if (const auto pipe = weak.lock(); !pipe || !pipe->countEncrypted(packets.size())) co_return;
    if (!handler->call) co_return;
    handler->call(std::move(packets), nullptr);
}

void CountryRoutingPipe::writePacket(corvane::Data packet, WriteCompletion completion) {
    std::vector<corvane::Data> packets;
    packets.push_back(std::move(packet));
    writePackets(std::move(packets), std::move(completion));
}

// Pushes packets towards the device and reports through the completion: null when the write is
// accepted, tunnel_unavailable when the pipe is closed or the device refuses. An empty completion
// is allowed.
void CountryRoutingPipe::writePackets(std::vector<corvane::Data> packets, WriteCompletion completion) {
    // Captures the completion by reference, so it serves just the paths that finish before this
    // function returns.
    const auto complete = [&completion](std::exception_ptr error) {
        if (completion) completion(std::move(error));
    };
    if (isClosed()) {
        complete(std::make_exception_ptr(APIProblem::local("tunnel_unavailable")));
        return;
    }
    std::shared_ptr<PacketHold> hold;
    {
        std::lock_guard guard(lock_);
        hold = vpnHold_;
    }
    if (!hold) {
        // Not started: nothing reads the device yet, so a full queue drops.
        for (const corvane::Data& packet : packets) {
            const std::int32_t code = engine_.countryPush(handle_, kVPNChannel, packet.data(), packet.size());
            // A full queue costs this one packet and the rest are still tried; any other negative
            // code ends the write with an error.
            if (code == kQueueFull) continue;
            if (code < 0) {
                complete(std::make_exception_ptr(APIProblem::local("tunnel_unavailable")));
                return;
            }
        }
        complete(nullptr);
        return;
    }
    // A full device holds the packets in order; the completion comes once
    // they are in, which may be after this returns.
    auto shared = std::make_shared<WriteCompletion>(std::move(completion));
    const bool added = hold->add(std::move(packets), [shared](bool taken) {
        if (*shared) {
            (*shared)(taken ? nullptr : std::make_exception_ptr(APIProblem::local("tunnel_unavailable")));
        }
    });
    // Too much waiting already: dropped like a full queue's packets.
    if (!added && *shared) (*shared)(isClosed() ? std::make_exception_ptr(APIProblem::local("tunnel_unavailable")) : nullptr);
}

// --- Close -------------------------------------------------------------------

void CountryRoutingPipe::close() {
    std::unique_ptr<BlockingPacketReader> system;
    std::shared_ptr<BlockingPacketReader> engine;
    std::shared_ptr<PacketHold> systemHold;
    std::shared_ptr<PacketHold> vpnHold;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        system = std::move(systemReader_);
        engine = std::move(engineReader_);
        systemHold = std::move(systemHold_);
        vpnHold = std::move(vpnHold_);
        if (system) system->cancel();
        if (engine) engine->cancel();
    }
    // Cancelled outside the lock, because pushInto, which the holds call, takes lock_ itself.
    if (systemHold) systemHold->cancel();
    if (vpnHold) vpnHold->cancel();
    // Sent without command, which would throw now that closed_ is set. Errors are swallowed
    // because the destructor also comes through here and must not throw.
    try {
        (void)parseEngineReply(engine_.countryCommand(handle_, kCommandStop, nullptr, 0), engine_.freeString);
    } catch (...) {
    }
}

bool CountryRoutingPipe::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

// Copies the reader out and waits without lock_, so other calls on the pipe can proceed meanwhile.
// Without a reader it returns false at once.
bool CountryRoutingPipe::waitVPNReaderEnded(std::chrono::milliseconds timeout) const {
    std::shared_ptr<BlockingPacketReader> reader;
    {
        std::lock_guard guard(lock_);
        reader = engineReader_;
    }
    return reader && reader->waitFinished(timeout);
}

}  // namespace orvinta::tunnel
