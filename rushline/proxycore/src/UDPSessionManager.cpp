/*
 * Multiplexes UDP sessions over one datagram connection. A background thread receives messages and
 * puts each into the queue of the session with its identifier, from which that session's Receive
 * takes and reassembles them; sends go straight to the shared io. The state is shared by the
 * manager, the thread and every session, so a session can outlive the manager object. Its lock
 * guards the session map and the closed flags.
 */
#include "rushline/proxycore/UDPSessionManager.hpp"

#include <array>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "rushline/proxycore/BoundedQueue.hpp"
#include "rushline/proxycore/Defragger.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/FragUDPMessage.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::proxycore {

namespace {

struct sessionEntry {
    explicit sessionEntry(std::size_t queueSize) : ReceiveCh(queueSize) {}
    BoundedQueue<UDPMessage> ReceiveCh;
    bool Closed = false;  // guarded by the manager's lock
};

std::uint16_t randomPacketID() {
    // One engine per thread avoids locking. The range starts at 1 because 0 marks messages sent
    // whole.
    thread_local std::minstd_rand engine{std::random_device{}()};
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(1, 65535)(engine));
}

}  // namespace

struct udpSessionManager::State {
    std::shared_ptr<udpIO> io;
    std::shared_mutex mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<sessionEntry>> m;
    std::uint32_t nextID = 1;
    bool closed = false;
    std::int64_t maxSessions = 0;
    std::size_t queueSize = 0;

    void feed(UDPMessage message) {
        // A shared lock is enough to look up the session, and it keeps the queue from being closed
        // between lookup and put. Messages for unknown sessions are dropped, and the result of
        // TryPut is ignored.
        std::shared_lock lock(mutex);
        const auto found = m.find(message.SessionID);
        if (found == m.end()) return;
        found->second->ReceiveCh.TryPut(std::move(message));
    }

    void closeCleanup() {
        std::unique_lock lock(mutex);
        // Marking each entry closed makes a later closeSession return early. Setting closed under
        // the same lock means no session can be added after the cleanup.
        for (auto& [id, entry] : m) {
            entry->Closed = true;
            entry->ReceiveCh.Close();
        }
        m.clear();
        closed = true;
    }

    void closeSession(std::uint32_t id, sessionEntry& entry) {
        std::unique_lock lock(mutex);
        // Close may run several times, explicitly and again from the destructor, or after
        // closeCleanup; only the first one acts.
        if (entry.Closed) return;
        entry.Closed = true;
        entry.ReceiveCh.Close();
        m.erase(id);
    }

    void run() {
        try {
            // There is no stop flag: the loop ends only when an exception leaves it, and the
            // cleanup then closes the remaining sessions.
            for (;;) feed(io->ReceiveMessage());
        } catch (...) {
            // The connection has closed; the sessions see the end of their queues.
        }
        closeCleanup();
    }
};

namespace {

class udpConn final : public HyUDPConn {
public:
    udpConn(std::uint32_t id, std::shared_ptr<udpSessionManager::State> manager, std::shared_ptr<sessionEntry> entry)
        : ID(id), manager_(std::move(manager)), entry_(std::move(entry)) {}
    ~udpConn() override { Close(); }

    void Close() override { manager_->closeSession(ID, *entry_); }

    UDPDatagram Receive() override {
        for (;;) {
            auto message = entry_->ReceiveCh.Take();
            if (!message) throw quic::EndOfStream();
            // Feed gives nothing until a message is complete, so one call may take several queued
            // fragments.
            auto whole = D.Feed(*message);
            if (whole) return UDPDatagram{std::vector<std::uint8_t>(whole->Data.begin(), whole->Data.end()), whole->Addr};
        }
    }

    // Tries the message whole first and splits it only when the connection reports it as too
    // large. SendBuf is reused without a lock, so calls on one session must not overlap.
    void Send(std::span<const std::uint8_t> payload, std::string_view address) override {
        UDPMessage message;
        message.SessionID = ID;
        message.PacketID = 0;
        message.FragID = 0;
        message.FragCount = 1;
        message.Addr = std::string(address);
        message.Data = payload;
        std::size_t maxPayload = 0;
        try {
            manager_->io->SendMessage(SendBuf, message);
            return;
        } catch (const quic::DatagramTooLargeError& tooLarge) {
            // A negative limit would become a huge size when converted, so it is clamped to zero.
            maxPayload = tooLarge.maxPayload > 0 ? static_cast<std::size_t>(tooLarge.maxPayload) : 0;
        }
        // Set before splitting so that the fragments are built from a message with a nonzero
        // identifier.
        message.PacketID = randomPacketID();
        for (const auto& fragment : FragUDPMessage(message, maxPayload)) manager_->io->SendMessage(SendBuf, fragment);
    }

    const std::uint32_t ID;

private:
    std::shared_ptr<udpSessionManager::State> manager_;
    std::shared_ptr<sessionEntry> entry_;
    Defragger D;
    std::array<std::uint8_t, udpSendBufferSize> SendBuf{};
};

}  // namespace

udpSessionManager::udpSessionManager(std::shared_ptr<udpIO> io, std::int64_t maxSessions, std::int64_t queueSize)
    : state_(std::make_shared<State>()) {
    state_->io = std::move(io);
    state_->maxSessions = maxSessions;
    state_->queueSize = static_cast<std::size_t>(queueSize > 0 ? queueSize : defaultUDPReceiveQueue);
    // The thread captures the state rather than the manager, and starts only after the fields
    // above are set.
    loop_ = std::jthread([state = state_] { state->run(); });
}

// Destroying the jthread joins the receive loop, so this waits until ReceiveMessage throws.
udpSessionManager::~udpSessionManager() = default;

std::unique_ptr<HyUDPConn> udpSessionManager::NewUDP() {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) throw ClosedError();
    // Zero or a negative limit means no limit. With a limit of 2, a third call throws until one
    // session closes.
    if (state_->maxSessions > 0 && static_cast<std::int64_t>(state_->m.size()) >= state_->maxSessions)
        throw ClosedError();
    // Identifiers are never reused: after the last one no session opens.
    if (state_->nextID == 0) throw ClosedError();
    // After 4294967295 the unsigned increment wraps to 0, which the check above then refuses for
    // good.
    const std::uint32_t id = state_->nextID++;
    auto entry = std::make_shared<sessionEntry>(state_->queueSize);
    state_->m.emplace(id, entry);
    return std::make_unique<udpConn>(id, state_, std::move(entry));
}

std::unique_ptr<udpSessionManager> newUDPSessionManager(std::shared_ptr<udpIO> io,
                                                        std::optional<std::int64_t> maxSessions,
                                                        std::optional<std::int64_t> queueSize) {
    return std::make_unique<udpSessionManager>(std::move(io), maxSessions.value_or(0),
                                               queueSize.value_or(defaultUDPReceiveQueue));
}

}  // namespace orvinta::rushline::proxycore
