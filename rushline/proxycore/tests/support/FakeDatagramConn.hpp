#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <vector>

#include "rushline/proxycore/UDPIO.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::proxycore::testing {

// The datagram side of a connection in memory: tests push datagrams in and
// read what was sent; Close makes the receiver fail as a closed QUIC
// connection does.
class FakeDatagramConn : public DatagramConn {
public:
    std::vector<std::uint8_t> ReceiveDatagram() override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return closed_ || !incoming_.empty(); });
        --waiting_;
        if (incoming_.empty()) throw quic::ApplicationError(0x100, "", false);
        auto datagram = std::move(incoming_.front());
        incoming_.pop_front();
        return datagram;
    }

    void SendDatagram(std::span<const std::uint8_t> datagram) override {
        std::lock_guard lock(mutex_);
        if (sendError) std::rethrow_exception(sendError);
        if (closed_) throw quic::ApplicationError(0x100, "", false);
        if (static_cast<quic::ByteCount>(datagram.size()) > maxPayload) throw quic::DatagramTooLargeError(maxPayload);
        sent.emplace_back(datagram.begin(), datagram.end());
    }

    void push(std::vector<std::uint8_t> datagram) {
        std::lock_guard lock(mutex_);
        incoming_.push_back(std::move(datagram));
        changed_.notify_all();
    }

    // Returns once every pushed datagram has been taken and the receiver is
    // waiting for the next one, so everything before has been handled.
    void waitUntilDrained() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return incoming_.empty() && waiting_ > 0; });
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    std::vector<std::vector<std::uint8_t>> sentDatagrams() {
        std::lock_guard lock(mutex_);
        return sent;
    }

    quic::ByteCount maxPayload = 1200;
    std::exception_ptr sendError;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> incoming_;
    std::vector<std::vector<std::uint8_t>> sent;
    int waiting_ = 0;
    bool closed_ = false;
};

// The datagram of one UDP message.
inline std::vector<std::uint8_t> encode(const UDPMessage& message) {
    std::vector<std::uint8_t> bytes(message.Size());
    message.Serialize(bytes);
    return bytes;
}

inline UDPMessage makeMessage(std::uint32_t session, std::span<const std::uint8_t> data, std::string addr = "10.0.0.1:53",
                              std::uint16_t packet = 0, std::uint8_t fragID = 0, std::uint8_t fragCount = 1) {
    UDPMessage message;
    message.SessionID = session;
    message.PacketID = packet;
    message.FragID = fragID;
    message.FragCount = fragCount;
    message.Addr = std::move(addr);
    message.Data = data;
    return message;
}

}  // namespace orvinta::rushline::proxycore::testing
