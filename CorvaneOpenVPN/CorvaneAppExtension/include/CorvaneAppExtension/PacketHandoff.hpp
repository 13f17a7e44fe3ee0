#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "CorvaneUtils/Data.hpp"

namespace corvane {

// Carries batches of packets from a producing thread to a queue without
// waiting for each to be handled. Batches pushed while the queue is still
// busy join one pending batch that the queue takes whole on its next run, so
// a burst wakes the queue once and the producer reads on meanwhile. Packets
// reach the handler in the order pushed, each handler call after the last
// has returned. At most `maxPending` packets wait (or one batch larger than
// that): a push beyond it waits for the queue to take them.
class PacketHandoff : public std::enable_shared_from_this<PacketHandoff> {
public:
    using Handler = std::function<void(std::vector<Data> packets)>;

    static std::shared_ptr<PacketHandoff> create(boost::asio::any_io_executor queue, Handler handler,
                                                 std::size_t maxPending);

    // From the producer. Appends the batch, waiting while there is no room;
    // false, the batch dropped, once closed or when `wanted` (asked now and
    // then while waiting) says no more.
    bool push(std::vector<Data> batch, const std::function<bool()>& wanted = {});

    // Any thread: a waiting push and later ones give up; what was pushed
    // before still reaches the handler.
    void close();

    // Packets pushed that the queue has not taken yet.
    std::size_t pending() const;

private:
    PacketHandoff(boost::asio::any_io_executor queue, Handler handler, std::size_t maxPending);
    void run();

    const boost::asio::any_io_executor queue_;
    const Handler handler_;
    const std::size_t maxPending_;
    mutable std::mutex lock_;
    std::condition_variable room_;
    std::vector<Data> pending_;
    bool scheduled_ = false;  // a run is posted or running
    bool closed_ = false;
};

}  // namespace corvane
