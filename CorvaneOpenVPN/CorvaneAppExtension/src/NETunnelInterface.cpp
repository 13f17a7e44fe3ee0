#include "CorvaneAppExtension/NETunnelInterface.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "CorvaneCore/IPHeader.hpp"

namespace corvane {

using orvinta::platform::NEPacketTunnelFlow;

// Reads the flow on the session's queue itself: a batch costs one wake-up of
// that thread, and the packets wait in the TUN while it is busy, so its
// batches grow with the load and nothing is read ahead of it. After a full
// batch the next read is posted (the queue's other work gets in between, and
// no wait is armed, which costs a system call); else it waits for the TUN.
struct NETunnelInterface::Reader : std::enable_shared_from_this<Reader> {
    Reader(const boost::asio::any_io_executor& queue, int tun, int closed)
        : queue(queue), tun(queue, tun), closed(queue, closed) {}

    boost::asio::any_io_executor queue;
    boost::asio::posix::stream_descriptor tun;
    boost::asio::posix::stream_descriptor closed;
    std::weak_ptr<NETunnelInterface> interface;
    std::weak_ptr<NEPacketTunnelFlow> flow;
    std::size_t batchSize = NEPacketTunnelFlow::kDefaultBatchSize;
    ReadHandler handler;
    bool stopped = false;

    void start() {
        closed.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                              if (!error) self->stop();
                          });
        read();
    }

    void read() {
        if (stopped) return;
        const auto owner = interface.lock();
        const auto source = flow.lock();
        if (!owner || !source) return stop();
        bool failed = false;
        auto packets = source->readReadyPackets(failed);
        const bool more = packets.size() >= batchSize;
        if (!packets.empty()) handler(std::move(packets), nullptr);
        if (failed || stopped || source->isClosed()) return stop();
        if (more) {
            boost::asio::post(queue, [self = shared_from_this()] { self->read(); });
            return;
        }
        tun.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& error) {
                           if (!error) self->read();
                       });
    }

    // Closes the duplicates: the TUN is not held open past the flow.
    void stop() {
        stopped = true;
        boost::system::error_code ignored;
        tun.close(ignored);
        closed.close(ignored);
    }
};

NETunnelInterface::~NETunnelInterface() {
    std::lock_guard guard(lock_);
    for (const auto& weak : readers_) {
        if (auto reader = weak.lock()) {
            const auto queue = reader->queue;
            boost::asio::post(queue, [reader = std::move(reader)] { reader->stop(); });
        }
    }
}

void NETunnelInterface::setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) {
    const auto flow = impl_.lock();
    if (!flow) return;
    const auto [tun, closed] = flow->duplicateDescriptors();
    if (tun < 0) return;
    auto reader = std::make_shared<Reader>(queue, tun, closed);
    reader->interface = weak_from_this();
    reader->flow = impl_;
    reader->batchSize = flow->batchSize();
    reader->handler = std::move(handler);
    {
        std::lock_guard guard(lock_);
        std::erase_if(readers_, [](const auto& weak) { return weak.expired(); });
        readers_.push_back(reader);
    }
    boost::asio::post(queue, [reader] { reader->start(); });
}

void NETunnelInterface::writePacket(Data packet, WriteCompletion completion) {
    std::vector<Data> packets;
    packets.push_back(std::move(packet));
    writePackets(std::move(packets), std::move(completion));
}

void NETunnelInterface::writePackets(std::vector<Data> packets, WriteCompletion completion) {
    if (const auto flow = impl_.lock()) {
        std::vector<std::int32_t> protocols;
        protocols.reserve(packets.size());
        for (const auto& packet : packets) protocols.push_back(IPHeader::protocolNumber(packet));
        flow->writePackets(packets, protocols);
    }
    if (completion) completion(nullptr);
}

}  // namespace corvane
