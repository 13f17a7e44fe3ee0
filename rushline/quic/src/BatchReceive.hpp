#pragma once

// One reactor operation that waits for datagrams and reads them with
// recvmmsg into a ReceiveBatch.
//
// socket.async_wait(wait_read) re-registers the descriptor with epoll
// (EPOLL_CTL_MOD) on every call, so a wait-then-read loop costs three system
// calls per wakeup. A read operation of the epoll reactor costs none of its
// own: the descriptor stays registered edge-triggered, and after a read that
// drained the socket (fewer messages than slots) the next operation is queued
// without trying the socket first; after a full batch it reads at once.
// Built on Asio's epoll reactor, the one Asio uses on Linux here.

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "UdpBatch.hpp"

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the batched receive needs Asio's epoll reactor"
#endif

namespace orvinta::rushline::quic::detail {

// A UDP socket whose reactor registration the batched receive can use.
class UdpSocket : public boost::asio::ip::udp::socket {
public:
    using Base = boost::asio::ip::udp::socket;
    using Base::Base;

    auto& implementation() { return impl_.get_implementation(); }
};

namespace batch_receive {

namespace ad = boost::asio::detail;

template <typename Handler, typename IoExecutor>
class Operation : public ad::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(Operation);

    Operation(Handler& handler, const IoExecutor& io, ReceiveBatch& batch, int fd)
        : ad::reactor_op(boost::system::error_code(), &Operation::perform, &Operation::complete),
          batch_(batch),
          fd_(fd),
          handler_(std::move(handler)),
          work_(handler_, io) {}

private:
    static status perform(ad::reactor_op* base) {
        auto* self = static_cast<Operation*>(base);
        for (;;) {
            int error = 0;
            const std::size_t count = self->batch_.receive(self->fd_, &error);
            if (count > 0) {
                self->bytes_transferred_ = count;
                // A batch with room left drained the socket: the next wait
                // needs no read first.
                return count == self->batch_.capacity() ? done : done_and_exhausted;
            }
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return not_done;
            // The socket's pending error, taken by the read; or a closed socket.
            self->ec_ = boost::system::error_code(error, boost::system::system_category());
            return done;
        }
    }

    static void complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
        auto* self = static_cast<Operation*>(base);
        ptr p = {std::addressof(self->handler_), self, self};
        ad::handler_work<Handler, IoExecutor> work(std::move(self->work_));
        // The handler moves out before the operation's memory is freed.
        ad::binder2<Handler, boost::system::error_code, std::size_t> handler(self->handler_, self->ec_,
                                                                             self->bytes_transferred_);
        p.h = std::addressof(handler.handler_);
        p.reset();
        if (owner) {
            ad::fenced_block b(ad::fenced_block::half);
            work.complete(handler, handler.handler_);
        }
    }

    ReceiveBatch& batch_;
    int fd_;
    Handler handler_;
    ad::handler_work<Handler, IoExecutor> work_;
};

struct Initiation {
    UdpSocket* socket;
    ReceiveBatch* batch;

    template <typename Handler>
    void operator()(Handler&& handler) const {
        using H = std::decay_t<Handler>;
        using IoExecutor = UdpSocket::executor_type;
        using Op = Operation<H, IoExecutor>;
        H local(std::forward<Handler>(handler));
        auto& reactor = boost::asio::use_service<ad::reactor>(
            boost::asio::query(socket->get_executor(), boost::asio::execution::context));
        auto& impl = socket->implementation();
        typename Op::ptr p = {std::addressof(local), Op::ptr::allocate(local), nullptr};
        p.p = new (p.v) Op(local, socket->get_executor(), *batch, impl.socket_);
        // Per-operation cancellation is not offered: closing the socket ends
        // the operation (operation_aborted).
        reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
        p.v = p.p = nullptr;
    }
};

}  // namespace batch_receive

// Completes with the count of messages read into `batch` (at least one) or
// the socket's error. The socket must be open and non-blocking; the batch
// must outlive the operation.
template <typename Token>
auto AsyncReceiveBatch(UdpSocket& socket, ReceiveBatch& batch, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        batch_receive::Initiation{&socket, &batch}, token);
}

}  // namespace orvinta::rushline::quic::detail
