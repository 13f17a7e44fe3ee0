/*
 * Keeps an OpenVPN session's control exchange ordered and reliable: outbound packets are numbered
 * and held until acknowledged, inbound ones are handed on in ID order. An inbound datagram goes
 * through readInboundPacket, which deserializes, validates and applies acks, and then through
 * enqueueInboundPacket, which releases whatever has become contiguous. Outbound payloads are cut
 * into the queue by enqueueOutboundPackets, and writeOutboundPackets serializes those that are
 * due. Both directions share the two session IDs, the packet counters and one serializer picked
 * from the TLS wrap. reset(true) has to run before anything is enqueued, since it creates the
 * local session ID.
 */
#include "CorvaneOpenVPNProtocol/ControlChannel.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "CorvaneCore/Log.hpp"
#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneUtils/Fatal.hpp"

namespace corvane::OpenVPN {

namespace {

// A steady clock, so that a change of the system time neither holds back nor triggers resends.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs a serializer call and reports its failure in the protocol's terms.
template <class F>
auto throughSerializer(F&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const ControlChannelError& error) {
        throw OpenVPNError::controlChannel(error.message());
    } catch (const OpenVPNError&) {
        // Caught ahead of std::exception so that an error already in the protocol's terms leaves
        // unchanged instead of going through the conversion below.
        throw;
    } catch (const std::exception& error) {
        if (auto native = asNativeOpenVPNError(error)) throw *native;
        throw;
    }
}

// The range is inclusive: 5 and 5 give "[5]", 5 and 7 give "[5-7]".
std::string idRange(std::uint32_t first, std::uint32_t last) {
    if (first == last) return "[" + std::to_string(first) + "]";
    return "[" + std::to_string(first) + "-" + std::to_string(last) + "]";
}

}  // namespace

// The strategy decides which parts of the static key must be present, as they are dereferenced
// unchecked: auth needs the two HMAC keys, both crypt forms need the cipher pair as well.
std::shared_ptr<ControlChannelSerializer> ControlChannel::makeSerializer(const Configuration& configuration) {
    const auto& wrap = configuration.tlsWrap();
    if (!wrap) return std::make_shared<PlainSerializer>();
    const StaticKey& key = wrap->key();
    switch (wrap->strategy()) {
    case TLSWrap::Strategy::auth: {
        // tls-auth takes its digest from the configuration and falls back to SHA1 when none is
        // set.
        const std::string digest(rawValue(configuration.digest().value_or(Digest::sha1)));
        return std::make_shared<AuthSerializer>(digest, *key.hmacSendKey(), *key.hmacReceiveKey());
    }
    case TLSWrap::Strategy::crypt:
        return std::make_shared<CryptSerializer>(*key.cipherEncryptKey(), *key.cipherDecryptKey(),
                                                 *key.hmacSendKey(), *key.hmacReceiveKey(), std::nullopt);
    case TLSWrap::Strategy::cryptV2:
        // This strategy hands the wrapped client key to the serializer, so its absence is reported
        // here, before a session exists, rather than during the handshake.
        if (!wrap->wrappedClientKey()) throw ConfigurationError::malformed("tls-crypt-v2");
        return std::make_shared<CryptSerializer>(*key.cipherEncryptKey(), *key.cipherDecryptKey(),
                                                 *key.hmacSendKey(), *key.hmacReceiveKey(),
                                                 wrap->wrappedClientKey());
    }
    return std::make_shared<PlainSerializer>();
}

ControlChannel::ControlChannel(std::shared_ptr<ControlChannelSerializer> serializer, Clock clock)
    : serializer_(std::move(serializer)),
      clock_(clock ? std::move(clock) : Clock(monotonicSeconds)),
      plainBuffer_(std::make_shared<ZeroingData>(plainBufferLength)) {
    // Tests the member, because the parameter has already been moved from.
    CORVANE_PRECONDITION(serializer_ != nullptr, "serializer != nil");
}

void ControlChannel::setRemoteSessionId(std::optional<Data> id) {
    remoteSessionId_ = std::move(id);
    if (remoteSessionId_) {
        CORVANE_LOG(LogLevel::debug, "Control: Remote sessionId is " + toHex(*remoteSessionId_));
    }
}

// Both kinds of reset empty the queues and restart packet numbering. Only a new session also
// changes the local ID and forgets the remote one; a soft reset goes on under the same pair.
void ControlChannel::reset(bool forNewSession) {
    if (forNewSession) {
        // Drawn into a local first: if the random source throws, the old IDs, queues and counters
        // are still untouched.
        Data id = SecureRandom::data(PacketSessionIdLength);
        sessionId_ = std::move(id);
        remoteSessionId_.reset();
    }
    queue_.reset();
    inboundQueuedBytes_ = 0;
    currentPacketId_.reset();
    pendingAcks_.clear();
    plainBuffer_->zero();
    dataCount_.reset();
    // The server keeps the replay window of the wrap for the whole session: a
    // soft reset under the same session ids goes on with the replay ids.
    if (forNewSession) serializer_->reset();
}

// Cost of a queued packet against maxQueuedBytes. A 1000-byte payload with two acks weighs 1000 +
// 8 + 32 = 1040. The flat 32 makes even an empty packet use up budget.
std::int64_t ControlChannel::weight(const ControlPacket& packet) {
    const std::int64_t payload = packet.payload() ? static_cast<std::int64_t>(packet.payload()->size()) : 0;
    const std::int64_t acks = packet.ackIds() ? static_cast<std::int64_t>(packet.ackIds()->size()) : 0;
    return payload + 4 * acks + 32;
}

// The validator runs before the acks are applied, so a packet it refuses cannot remove anything
// from the outbound queue. Failures are logged here and rethrown for the caller to count.
ControlPacket ControlChannel::readInboundPacket(const Data& data, std::size_t offset, const Validator& validator) {
    try {
        if (data.size() > maxDatagramLength) throw OpenVPNError::controlChannel("Oversized control packet");
        auto packet = throughSerializer([&] { return serializer_->deserialize(data, offset, std::nullopt); });
        if (validator) validator(*packet);
        CORVANE_LOG(LogLevel::debug, "Control: Read packet " + packet->description());
        // Acks can ride on other control packets too, so this does not depend on the opcode.
        if (packet->ackIds() && packet->ackRemoteSessionId()) {
            readAcks(*packet->ackIds(), *packet->ackRemoteSessionId());
        }
        return *packet;
    } catch (const std::exception& error) {
        CORVANE_LOG(LogLevel::error, std::string("Control: Channel failure ") + error.what());
        throw;
    }
}

// Throws on the first rule broken and changes no state, so the caller can drop the packet and
// carry on.
void ControlChannel::validateInboundPacket(const ControlPacket& packet, std::uint8_t key, bool acceptsServerReset,
                                           std::optional<std::uint8_t> nextKey) const {
    switch (packet.code()) {
    case PacketCode::hardResetServerV2:
    case PacketCode::softResetV1:
    case PacketCode::controlV1:
    case PacketCode::ackV1:
        break;
    default:
        throw OpenVPNError::controlChannel("Unexpected control opcode");
    }
    // Until the remote ID is known, the one packet let through is a server hard reset with packet
    // ID 0, and that only while the caller is waiting for it.
    if (remoteSessionId_) {
        if (packet.sessionId() != *remoteSessionId_) throw OpenVPNError::sessionMismatch();
    } else if (packet.code() != PacketCode::hardResetServerV2 || packet.packetId() != 0 || !acceptsServerReset) {
        throw OpenVPNError::missingSessionId();
    }
    // A reset restarts the numbering, so it has to be packet 0 of its key.
    if ((packet.code() == PacketCode::softResetV1 || packet.code() == PacketCode::hardResetServerV2) &&
        packet.packetId() != 0) {
        throw OpenVPNError::controlChannel("Reset without initial packet ID");
    }
    // With key 1 and nextKey 2, a soft reset on key 2 passes, while control data on key 2 is
    // refused until that slot is being negotiated.
    const bool expectedKey = packet.key() == key;
    const bool nextSoftReset = packet.code() == PacketCode::softResetV1 && nextKey && packet.key() == *nextKey;
    if (!expectedKey && !nextSoftReset) throw OpenVPNError::badKey();
}

// Returns the packets that can now be handled in order, possibly none. A duplicate, either below
// the expected ID or already queued, yields an empty list rather than an error, so the caller can
// still acknowledge it again.
std::vector<ControlPacket> ControlChannel::enqueueInboundPacket(const ControlPacket& packet) {
    if (packet.code() == PacketCode::ackV1) throw OpenVPNError::sessionMismatch();
    if (remoteSessionId_ && packet.sessionId() != *remoteSessionId_) throw OpenVPNError::sessionMismatch();

    const std::uint32_t next = currentPacketId_.inbound;
    const std::uint32_t id = packet.packetId();
    if (id < next) return {};
    auto& inbound = queue_.inbound;
    const auto position = std::lower_bound(inbound.begin(), inbound.end(), id, [](const ControlPacket& queued,
                                                                                  std::uint32_t value) {
        return queued.packetId() < value;
    });
    if (position != inbound.end() && position->packetId() == id) return {};
    const std::size_t payloadLength = packet.payload() ? packet.payload()->size() : 0;
    // The subtraction cannot wrap, because smaller IDs have returned above.
    if (id == PacketIdAck || id - next > receiveWindow || payloadLength > maxPayloadLength) {
        throw OpenVPNError::controlChannel("Control receive window exceeded");
    }

    // The packet fills the gap, so it is released with the run behind it. With 3 expected and 4, 5
    // and 7 queued, packet 3 releases 3, 4 and 5, leaves 7 waiting and sets the next expected ID
    // to 6.
    if (id == next) {
        std::vector<ControlPacket> released{packet};
        std::uint32_t expected = next + 1;
        std::size_t taken = 0;
        while (taken < inbound.size() && inbound[taken].packetId() == expected) {
            // Weighed before the move on the next line, which may empty the payload that the
            // weight is computed from.
            inboundQueuedBytes_ -= weight(inbound[taken]);
            released.push_back(std::move(inbound[taken]));
            ++taken;
            ++expected;
        }
        inbound.erase(inbound.begin(), inbound.begin() + static_cast<std::ptrdiff_t>(taken));
        currentPacketId_.inbound = expected;
        return released;
    }

    const std::int64_t packetWeight = weight(packet);
    // The budget applies to packets that arrive ahead of their turn. The one that fills the gap
    // was handled above without this check, so a full queue can still drain.
    if (inbound.size() > maxQueuedPackets || inboundQueuedBytes_ + packetWeight > maxQueuedBytes) {
        throw OpenVPNError::controlChannel("Control receive queue full");
    }
    // Inserting at the lower bound keeps the queue sorted and free of duplicates, which both the
    // search and the release loop rely on.
    inbound.insert(position, packet);
    inboundQueuedBytes_ += packetWeight;
    return {};
}

// Cuts the payload into numbered packets and queues them; nothing is sent here. With a limit of
// 1000, 2500 bytes become three packets of 1000, 1000 and 500 under consecutive IDs.
void ControlChannel::enqueueOutboundPackets(PacketCode code, std::uint8_t key, ByteView payload,
                                            std::size_t maxPacketSize) {
    if (!sessionId_) fatalError("Missing sessionId, do reset(forNewSession: true) first");
    CORVANE_PRECONDITION(maxPacketSize > 0, "maxPacketSize > 0");
    const std::uint32_t first = currentPacketId_.outbound;
    std::size_t offset = 0;
    // The body runs at least once, so an empty payload, as a soft reset has, still produces one
    // packet.
    do {
        const std::size_t length = std::min(maxPacketSize, payload.size() - offset);
        Data piece(payload.begin() + static_cast<std::ptrdiff_t>(offset),
                   payload.begin() + static_cast<std::ptrdiff_t>(offset + length));
        queue_.outbound.emplace_back(code, key, *sessionId_, currentPacketId_.outbound, std::move(piece));
        ++currentPacketId_.outbound;
        offset += length;
    } while (offset < payload.size());
    const std::uint32_t last = currentPacketId_.outbound - 1;
    const std::uint32_t count = last - first + 1;
    CORVANE_LOG(LogLevel::debug, count == 1 ? "Control: Enqueued 1 packet " + idRange(first, last)
                                            : "Control: Enqueued " + std::to_string(count) + " packets " +
                                                  idRange(first, last));
}

// Serializes packets that were not sent yet or whose last sending is at least resendInterval ago.
// They stay in the queue afterwards; readAcks is what removes them.
std::vector<Data> ControlChannel::writeOutboundPackets() {
    std::vector<Data> written;
    const double now = clock_();
    for (auto& packet : queue_.outbound) {
        if (packet.sentDate()) {
            const double elapsed = now - *packet.sentDate();
            if (elapsed < resendInterval) {
                CORVANE_LOG(LogLevel::debug, "Control: Skip writing packet with packetId " +
                                                 std::to_string(packet.packetId()) + " (sent on " +
                                                 std::to_string(*packet.sentDate()) + ", " + std::to_string(elapsed) +
                                                 " seconds ago)");
                continue;
            }
        }
        CORVANE_LOG(LogLevel::debug, "Control: Write control packet " + packet.description());
        written.push_back(throughSerializer([&] { return serializer_->serialize(packet); }));
        // Marked after serialization has succeeded, so a packet whose serialization throws is
        // still due.
        packet.setSentDate(now);
        pendingAcks_.insert(packet.packetId());
    }
    return written;
}

// The ID that comes with the acks names the session being acknowledged, so it must equal the local
// one. Packet IDs that are no longer queued are ignored, which makes repeated acks harmless.
void ControlChannel::readAcks(const std::vector<std::uint32_t>& ids, const Data& acksRemoteSessionId) {
    if (!sessionId_) throw OpenVPNError::missingSessionId();
    if (acksRemoteSessionId != *sessionId_) {
        CORVANE_LOG(LogLevel::error, "Control: Ack session mismatch (" + toHex(acksRemoteSessionId) +
                                         " != " + toHex(*sessionId_) + ")");
        throw OpenVPNError::sessionMismatch();
    }
    auto& outbound = queue_.outbound;
    outbound.erase(std::remove_if(outbound.begin(), outbound.end(),
                                  [&](const ControlPacket& packet) {
                                      return std::find(ids.begin(), ids.end(), packet.packetId()) != ids.end();
                                  }),
                   outbound.end());
    for (const auto id : ids) pendingAcks_.erase(id);
}

// Returns the bytes for the caller to write. A normal ack is neither numbered nor queued, so it is
// not resent by itself; a lost one is made up for when the peer repeats its packet.
Data ControlChannel::writeAcks(std::uint8_t key, const std::vector<std::uint32_t>& ackPacketIds,
                               const Data& ackRemoteSessionId) {
    if (!sessionId_) throw OpenVPNError::missingSessionId();
    auto* crypt = dynamic_cast<CryptSerializer*>(serializer_.get());
    // With a wrapped key still to deliver, the ack travels in a control packet instead. That
    // packet takes an outbound ID and joins the queue, so it is resent until the server confirms
    // it.
    if (crypt && crypt->needsWrappedKey() && !crypt->queuedWrappedKey()) {
        // Sends later acks down the plain path below.
        crypt->setQueuedWrappedKey(true);
        ControlPacket packet(PacketCode::controlWkcV1, key, *sessionId_, currentPacketId_.outbound, Data{});
        packet.setAckIds(ackPacketIds);
        packet.setAckRemoteSessionId(ackRemoteSessionId);
        Data bytes = throughSerializer([&] { return serializer_->serialize(packet); });
        // The caller writes the returned bytes at once, so the packet counts as sent and
        // writeOutboundPackets waits a full interval before repeating it.
        packet.setSentDate(clock_());
        pendingAcks_.insert(packet.packetId());
        queue_.outbound.push_back(std::move(packet));
        ++currentPacketId_.outbound;
        return bytes;
    }
    ControlPacket ack(key, *sessionId_, ackPacketIds, ackRemoteSessionId);
    CORVANE_LOG(LogLevel::debug, "Control: Write ack packet " + ack.description());
    return throughSerializer([&] { return serializer_->serialize(ack); });
}

}  // namespace corvane::OpenVPN
