/*
 * Forwards the calls on a connection and its streams to one shared ConnectionImpl, whose state is
 * touched on its strand. Awaitable calls go through OnStrand or OnStrandVoid, which run the
 * operation in place or spawn it on the strand and wait for its result. The destructor and the
 * deadline setters cannot wait, so they post their work to the strand and return before it has
 * run.
 */
#include "rushline/quic/Connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include "ConnectionImpl.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::quic {

namespace asio = boost::asio;
using detail::ConnectionImpl;
using detail::StreamState;

namespace {

// Runs an operation of the connection on its strand and comes back to the
// caller's executor; awaitables start suspended, so nothing runs before. A
// caller on the connection's own single-threaded executor awaits it in place.
template <typename T>
asio::awaitable<T> OnStrand(ConnectionImpl& impl, asio::awaitable<T> operation) {
    if (impl.runsInline(co_await asio::this_coro::executor)) co_return co_await std::move(operation);
    // With use_awaitable, an exception that leaves the operation is rethrown here, so callers see
    // failures the same way on both paths. The impl is held only by reference; this frame does not
    // keep it alive.
    T result = co_await asio::co_spawn(impl.strand(), std::move(operation), asio::use_awaitable);
    co_return result;
}

// Separate from OnStrand because a void result cannot be held in a variable.
asio::awaitable<void> OnStrandVoid(ConnectionImpl& impl, asio::awaitable<void> operation) {
    if (impl.runsInline(co_await asio::this_coro::executor)) {
        co_await std::move(operation);
        co_return;
    }
    co_await asio::co_spawn(impl.strand(), std::move(operation), asio::use_awaitable);
}

}  // namespace

// A negative socketFd means that no socket was handed in.
Connection::Connection(asio::any_io_executor executor, std::string host, std::uint16_t port, ConnectionConfig config,
                       int socketFd) try
    : impl_(std::make_shared<ConnectionImpl>(std::move(executor), std::move(host), port, std::move(config))) {
    if (socketFd >= 0) impl_->adoptSocket(socketFd);
} catch (...) {
    // Only the parameters may be used here, as the members are already gone. A constructor's
    // handler rethrows on reaching its end, so the caller still gets the exception.
    if (socketFd >= 0) ::close(socketFd);
}

Connection::~Connection() {
    // Close without waiting: the socket and loops end on the strand.
    auto impl = impl_;
    // The lambda owns a reference to the impl, which keeps it alive until the close has run, after
    // this object is gone. Capturing this instead would dangle.
    asio::post(impl->strand(), [impl] { impl->close(0, ""); });
}

asio::awaitable<void> Connection::connect() {
    co_await OnStrandVoid(*impl_, impl_->connect());
}

asio::awaitable<Stream> Connection::openStream() {
    Stream result = co_await OnStrand<Stream>(*impl_, impl_->openStream(false));
    co_return result;
}

asio::awaitable<Stream> Connection::openUniStream() {
    Stream result = co_await OnStrand<Stream>(*impl_, impl_->openStream(true));
    co_return result;
}

asio::awaitable<Stream> Connection::acceptStream() {
    Stream result = co_await OnStrand<Stream>(*impl_, impl_->acceptStream());
    co_return result;
}

// The payload is passed on as a view, so its bytes must stay valid until the await ends.
asio::awaitable<void> Connection::sendDatagram(std::span<const std::uint8_t> payload) {
    co_await OnStrandVoid(*impl_, impl_->sendDatagramAsync(payload));
}

asio::awaitable<std::vector<std::uint8_t>> Connection::receiveDatagram() {
    std::vector<std::uint8_t> result =
        co_await OnStrand<std::vector<std::uint8_t>>(*impl_, impl_->receiveDatagram());
    co_return result;
}

asio::awaitable<std::size_t> Connection::maxDatagramPayload() {
    std::size_t result =
        co_await OnStrand<std::size_t>(*impl_, impl_->maxDatagramPayloadAsync());
    co_return result;
}

asio::awaitable<void> Connection::close(std::uint64_t code, std::string reason) {
    co_await OnStrandVoid(*impl_, impl_->closeAsync(code, reason));
}

asio::awaitable<void> Connection::setCongestionController(std::unique_ptr<CongestionController> controller) {
    // The holder is a local of this coroutine, so the slot the operation takes the controller from
    // exists until the await ends.
    auto holder = std::make_shared<std::unique_ptr<CongestionController>>(std::move(controller));
    co_await OnStrandVoid(*impl_, impl_->setCongestionControllerAsync(holder));
}

asio::awaitable<bool> Connection::initiateKeyUpdate() {
    bool result = co_await OnStrand<bool>(*impl_, impl_->initiateKeyUpdateAsync());
    co_return result;
}

asio::awaitable<ConnectionStats> Connection::stats() {
    ConnectionStats result =
        co_await OnStrand<ConnectionStats>(*impl_, impl_->statsAsync());
    co_return result;
}

asio::awaitable<ConnectionInfo> Connection::info() {
    ConnectionInfo result = co_await OnStrand<ConnectionInfo>(*impl_, impl_->infoAsync());
    co_return result;
}

// ---- Stream --------------------------------------------------------------

std::int64_t Stream::id() const { return state_ ? static_cast<std::int64_t>(state_->id) : -1; }

// The state is copied into this frame before the first suspension, so the operation does not
// depend on the Stream's own member later. The buffer must stay valid until the await ends.
asio::awaitable<std::size_t> Stream::read(std::span<std::uint8_t> buffer) {
    auto state = state_;
    std::size_t result = co_await OnStrand<std::size_t>(*connection_, connection_->read(state, buffer));
    co_return result;
}

asio::awaitable<void> Stream::write(std::span<const std::uint8_t> data) {
    auto state = state_;
    co_await OnStrandVoid(*connection_, connection_->write(state, data));
}

asio::awaitable<void> Stream::close() {
    auto state = state_;
    co_await OnStrandVoid(*connection_, connection_->finishAsync(state));
}

asio::awaitable<void> Stream::cancelRead(std::uint64_t code) {
    auto state = state_;
    co_await OnStrandVoid(*connection_, connection_->cancelReadAsync(state, code));
}

asio::awaitable<void> Stream::cancelWrite(std::uint64_t code) {
    auto state = state_;
    co_await OnStrandVoid(*connection_, connection_->cancelWriteAsync(state, code));
}

// Posts two separate tasks, so other work on the strand may run between the two changes.
void Stream::setDeadline(TimePoint deadline) {
    setReadDeadline(deadline);
    setWriteDeadline(deadline);
}

void Stream::setReadDeadline(TimePoint deadline) {
    auto state = state_;
    auto connection = connection_;
    // The lambda uses its own copies, so the Stream may be gone when it runs. A read awaited in
    // place right after this call can start before the deadline is stored; deadlineChanged() comes
    // after the store so that the connection sees the new value.
    asio::post(connection->strand(), [state, connection, deadline] {
        state->readDeadline = deadline;
        connection->deadlineChanged();
    });
}

void Stream::setWriteDeadline(TimePoint deadline) {
    auto state = state_;
    auto connection = connection_;
    asio::post(connection->strand(), [state, connection, deadline] {
        state->writeDeadline = deadline;
        connection->deadlineChanged();
    });
}

}  // namespace orvinta::rushline::quic
