/*
 * Keeps both sets of connection IDs of a QUIC client connection: the server's IDs, which we send
 * to, and our own, which the server sends to. ConnectionIDManager stores the server's IDs by
 * sequence number, moves to another when the one in use is retired, and remembers the tokens of
 * retired IDs. LocalConnectionIDs issues our IDs and replaces those the server retires. Both queue
 * their outgoing frames: the packet builder takes the whole queue and gives back what did not fit
 * or was lost.
 */
#include "ConnectionIDManager.hpp"

#include <algorithm>

#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/PacketHeader.hpp"

namespace orvinta::rushline::quic::detail {

namespace te = transport_error;

void ConnectionIDManager::setInitial(const ConnectionID& id) {
    ids_[0] = Entry{id, std::nullopt};
    current_ = id;
    currentSequence_ = 0;
}

// If sequence 0 is already gone, its token joins the used ones, so that a stateless reset for that
// ID is still recognised.
void ConnectionIDManager::setInitialResetToken(const StatelessResetToken& token) {
    if (auto it = ids_.find(0); it != ids_.end()) it->second.token = token;
    else usedTokens_.push_back(token);
}

void ConnectionIDManager::onNewConnectionID(const NewConnectionIDFrame& frame) {
    if (current_.empty())
        throw TransportError(te::protocolViolation, "NEW_CONNECTION_ID with a zero-length ID in use", false,
                             frame_type::newConnectionID);
    if (frame.sequenceNumber < retiredBelow_) {
        // Already retired: retire it again (RFC 9000, section 19.15).
        retirePending_.push_back(frame.sequenceNumber);
        return;
    }
    if (auto it = ids_.find(frame.sequenceNumber); it != ids_.end()) {
        if (!(it->second.id == frame.connectionID) || it->second.token != frame.statelessResetToken)
            throw TransportError(te::protocolViolation, "connection ID sequence reused", false,
                                 frame_type::newConnectionID);
    } else {
        ids_[frame.sequenceNumber] = Entry{frame.connectionID, frame.statelessResetToken};
    }
    // The new ID is stored before older ones are retired, and the limit is checked after both.
    // With 0 to 3 held, a frame with sequence 4 and retirePriorTo 1 makes five entries, drops 0
    // and ends at the permitted four.
    if (frame.retirePriorTo > retiredBelow_) {
        for (auto it = ids_.begin(); it != ids_.end() && it->first < frame.retirePriorTo;) {
            const std::uint64_t seq = it->first;
            // retire() erases the map node, so the iterator has to move on before the call.
            ++it;
            retire(seq);
        }
        retiredBelow_ = frame.retirePriorTo;
    }
    if (ids_.size() > activeLimit)
        throw TransportError(te::connectionIDLimitError, "too many connection IDs", false,
                             frame_type::newConnectionID);
    // The ID in use was among those retired: sending goes on with the lowest sequence left.
    if (!ids_.count(currentSequence_) && !ids_.empty()) {
        currentSequence_ = ids_.begin()->first;
        current_ = ids_.begin()->second.id;
    }
}

void ConnectionIDManager::retire(std::uint64_t sequence) {
    auto it = ids_.find(sequence);
    if (it == ids_.end()) return;
    if (it->second.token) usedTokens_.push_back(*it->second.token);
    ids_.erase(it);
    retirePending_.push_back(sequence);
}

std::vector<std::uint64_t> ConnectionIDManager::takeRetirements() {
    auto out = std::move(retirePending_);
    retirePending_.clear();
    return out;
}

bool ConnectionIDManager::isStatelessReset(std::span<const std::uint8_t> datagram) const {
    bool match = false;
    // The loops run through all tokens without stopping at a match.
    for (const auto& [seq, entry] : ids_)
        if (entry.token) match |= EndsWithStatelessResetToken(datagram, *entry.token);
    for (const auto& token : usedTokens_) match |= EndsWithStatelessResetToken(datagram, token);
    return match;
}

LocalConnectionIDs::LocalConnectionIDs(ConnectionID initial, Generator generate)
    : generate_(std::move(generate)), zeroLength_(initial.empty()) {
    NewConnectionIDFrame first;
    first.connectionID = initial;
    active_[0] = first;
}

void LocalConnectionIDs::start(std::uint64_t peerLimit) {
    if (zeroLength_) return;
    // Sequence 0 counts towards the limit: a peerLimit of 3 leads to two new IDs, a peerLimit of 8
    // is cut to 4 and leads to three.
    limit_ = std::max<std::uint64_t>(1, std::min(peerLimit, issueLimit));
    while (active_.size() < limit_) issue();
}

void LocalConnectionIDs::issue() {
    NewConnectionIDFrame frame;
    frame.sequenceNumber = nextSequence_++;
    generate_(frame.connectionID, frame.statelessResetToken);
    active_[frame.sequenceNumber] = frame;
    pending_.push_back(frame);
}

bool LocalConnectionIDs::isActive(const ConnectionID& id) const {
    for (const auto& [sequence, frame] : active_)
        if (frame.connectionID == id) return true;
    return false;
}

void LocalConnectionIDs::onRetire(std::uint64_t sequence, const ConnectionID& packetDestination) {
    if (sequence >= nextSequence_)
        throw TransportError(te::protocolViolation, "retired a connection ID never issued", false,
                             frame_type::retireConnectionID);
    auto it = active_.find(sequence);
    if (it == active_.end()) return;  // retired before
    if (it->second.connectionID == packetDestination)
        throw TransportError(te::protocolViolation, "retired the connection ID the packet was sent to", false,
                             frame_type::retireConnectionID);
    active_.erase(it);
    // A frame still waiting to go out must not announce an ID that has just been retired.
    std::erase_if(pending_, [sequence](const NewConnectionIDFrame& f) { return f.sequenceNumber == sequence; });
    if (!zeroLength_ && active_.size() < limit_) issue();
}

std::vector<NewConnectionIDFrame> LocalConnectionIDs::takePending() {
    auto out = std::move(pending_);
    pending_.clear();
    return out;
}

void LocalConnectionIDs::onLost(const NewConnectionIDFrame& frame) {
    // An ID retired in the meantime needs no second announcement.
    if (active_.count(frame.sequenceNumber)) pending_.push_back(frame);
}

}  // namespace orvinta::rushline::quic::detail
