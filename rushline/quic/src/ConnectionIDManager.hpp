#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "rushline/quic/ConnectionID.hpp"
#include "rushline/quic/Frames.hpp"

namespace orvinta::rushline::quic::detail {

// The server's connection IDs for us to send to (RFC 9000, section 5.1):
// the one in use, the spares from NEW_CONNECTION_ID, their stateless-reset
// tokens, and the RETIRE_CONNECTION_ID frames still to send.
class ConnectionIDManager {
public:
    // Our active_connection_id_limit.
    static constexpr std::uint64_t activeLimit = 4;

    // Sequence 0: the server's source ID of its first packet; the token from
    // its transport parameters once known.
    void setInitial(const ConnectionID& id);
    void setInitialResetToken(const StatelessResetToken& token);
    const ConnectionID& current() const { return current_; }

    // TransportError on violations (too many IDs, a changed ID under a known sequence).
    void onNewConnectionID(const NewConnectionIDFrame& frame);

    bool hasRetirements() const { return !retirePending_.empty(); }
    std::vector<std::uint64_t> takeRetirements();
    void onRetireLost(std::uint64_t sequence) { retirePending_.push_back(sequence); }

    // Whether the datagram ends in the token of any ID we hold or have used.
    bool isStatelessReset(std::span<const std::uint8_t> datagram) const;

private:
    struct Entry {
        ConnectionID id;
        std::optional<StatelessResetToken> token;
    };
    void retire(std::uint64_t sequence);

    std::map<std::uint64_t, Entry> ids_;
    std::uint64_t currentSequence_ = 0;
    ConnectionID current_;
    std::uint64_t retiredBelow_ = 0;
    std::vector<std::uint64_t> retirePending_;
    std::vector<StatelessResetToken> usedTokens_;
};

// Our own connection IDs (RFC 9000, section 5.1.1): sequence 0 is the
// source ID of the handshake; once it is done we issue more with
// NEW_CONNECTION_ID, up to the peer's active_connection_id_limit (at most
// issueLimit), and replace each one the peer retires.
class LocalConnectionIDs {
public:
    static constexpr std::uint64_t issueLimit = 4;
    using Generator = std::function<void(ConnectionID&, StatelessResetToken&)>;

    LocalConnectionIDs(ConnectionID initial, Generator generate);

    // Issues IDs up to min(peerLimit, issueLimit); none for a zero-length ID.
    void start(std::uint64_t peerLimit);
    bool isActive(const ConnectionID& id) const;
    std::size_t activeCount() const { return active_.size(); }

    // RETIRE_CONNECTION_ID, carried by a packet sent to `packetDestination`;
    // TransportError for a sequence never issued or the ID of that packet.
    void onRetire(std::uint64_t sequence, const ConnectionID& packetDestination);

    bool hasPending() const { return !pending_.empty(); }
    // The NEW_CONNECTION_ID frames to send; a lost one is put back while
    // its ID is still active.
    std::vector<NewConnectionIDFrame> takePending();
    void onLost(const NewConnectionIDFrame& frame);

private:
    void issue();

    Generator generate_;
    bool zeroLength_;
    std::uint64_t limit_ = 1;
    std::uint64_t nextSequence_ = 1;
    std::map<std::uint64_t, NewConnectionIDFrame> active_;
    std::vector<NewConnectionIDFrame> pending_;
};

}  // namespace orvinta::rushline::quic::detail
