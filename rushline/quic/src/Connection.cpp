#include "rushline/quic/Connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ConnectionImpl.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::quic {

namespace asio = boost::asio;
using detail::ConnectionImpl;
using detail::StreamState;

namespace {

// Runs a member on the connection's strand and comes back to the caller's executor.
template <typename T, typename F>
asio::awaitable<T> OnStrand(const std::shared_ptr<ConnectionImpl>& impl, F function) {
    auto task = [impl, function = std::move(function)]() -> asio::awaitable<T> { co_return co_await function(*impl); };
    T result = co_await asio::co_spawn(impl->strand(), std::move(task), asio::use_awaitable);
    co_return result;
}

template <typename F>
asio::awaitable<void> OnStrandVoid(const std::shared_ptr<ConnectionImpl>& impl, F function) {
    auto task = [impl, function = std::move(function)]() -> asio::awaitable<void> { co_await function(*impl); };
    co_await asio::co_spawn(impl->strand(), std::move(task), asio::use_awaitable);
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, std::string host, std::uint16_t port, ConnectionConfig config)
    : impl_(std::make_shared<ConnectionImpl>(std::move(executor), std::move(host), port, std::move(config))) {}

Connection::~Connection() {
    // Close without waiting: the socket and loops end on the strand.
    auto impl = impl_;
    asio::post(impl->strand(), [impl] { impl->close(0, ""); });
}

asio::awaitable<void> Connection::connect() {
    co_await OnStrandVoid(impl_, [](ConnectionImpl& c) { return c.connect(); });
}

asio::awaitable<Stream> Connection::openStream() {
    co_return co_await OnStrand<Stream>(impl_, [](ConnectionImpl& c) { return c.openStream(false); });
}

asio::awaitable<Stream> Connection::openUniStream() {
    co_return co_await OnStrand<Stream>(impl_, [](ConnectionImpl& c) { return c.openStream(true); });
}

asio::awaitable<Stream> Connection::acceptStream() {
    co_return co_await OnStrand<Stream>(impl_, [](ConnectionImpl& c) { return c.acceptStream(); });
}

asio::awaitable<void> Connection::sendDatagram(std::span<const std::uint8_t> payload) {
    co_await OnStrandVoid(impl_, [payload](ConnectionImpl& c) -> asio::awaitable<void> {
        c.sendDatagram(payload);
        co_return;
    });
}

asio::awaitable<std::vector<std::uint8_t>> Connection::receiveDatagram() {
    co_return co_await OnStrand<std::vector<std::uint8_t>>(impl_, [](ConnectionImpl& c) { return c.receiveDatagram(); });
}

asio::awaitable<std::size_t> Connection::maxDatagramPayload() {
    co_return co_await OnStrand<std::size_t>(impl_, [](ConnectionImpl& c) -> asio::awaitable<std::size_t> {
        co_return c.maxDatagramPayload();
    });
}

asio::awaitable<void> Connection::close(std::uint64_t code, std::string reason) {
    co_await OnStrandVoid(impl_, [code, reason = std::move(reason)](ConnectionImpl& c) -> asio::awaitable<void> {
        c.close(code, reason);
        co_return;
    });
}

asio::awaitable<void> Connection::setCongestionController(std::unique_ptr<CongestionController> controller) {
    auto holder = std::make_shared<std::unique_ptr<CongestionController>>(std::move(controller));
    co_await OnStrandVoid(impl_, [holder](ConnectionImpl& c) -> asio::awaitable<void> {
        c.setCongestionController(std::move(*holder));
        co_return;
    });
}

asio::awaitable<bool> Connection::initiateKeyUpdate() {
    co_return co_await OnStrand<bool>(impl_, [](ConnectionImpl& c) -> asio::awaitable<bool> {
        co_return c.initiateKeyUpdate();
    });
}

asio::awaitable<ConnectionStats> Connection::stats() {
    co_return co_await OnStrand<ConnectionStats>(impl_, [](ConnectionImpl& c) -> asio::awaitable<ConnectionStats> {
        co_return c.stats();
    });
}

asio::awaitable<ConnectionInfo> Connection::info() {
    co_return co_await OnStrand<ConnectionInfo>(impl_, [](ConnectionImpl& c) -> asio::awaitable<ConnectionInfo> {
        co_return ConnectionInfo{c.localAddress(), c.remoteAddress(), c.maxPacketSize(), c.handshakeComplete()};
    });
}

// ---- Stream --------------------------------------------------------------

std::int64_t Stream::id() const { return state_ ? static_cast<std::int64_t>(state_->id) : -1; }

asio::awaitable<std::size_t> Stream::read(std::span<std::uint8_t> buffer) {
    auto state = state_;
    co_return co_await OnStrand<std::size_t>(connection_, [state, buffer](ConnectionImpl& c) {
        return c.read(state, buffer);
    });
}

asio::awaitable<void> Stream::write(std::span<const std::uint8_t> data) {
    auto state = state_;
    co_await OnStrandVoid(connection_, [state, data](ConnectionImpl& c) { return c.write(state, data); });
}

asio::awaitable<void> Stream::close() {
    auto state = state_;
    co_await OnStrandVoid(connection_, [state](ConnectionImpl& c) -> asio::awaitable<void> {
        c.finishStream(*state);
        co_return;
    });
}

asio::awaitable<void> Stream::cancelRead(std::uint64_t code) {
    auto state = state_;
    co_await OnStrandVoid(connection_, [state, code](ConnectionImpl& c) -> asio::awaitable<void> {
        c.cancelRead(*state, code);
        co_return;
    });
}

asio::awaitable<void> Stream::cancelWrite(std::uint64_t code) {
    auto state = state_;
    co_await OnStrandVoid(connection_, [state, code](ConnectionImpl& c) -> asio::awaitable<void> {
        c.cancelWrite(*state, code);
        co_return;
    });
}

void Stream::setDeadline(TimePoint deadline) {
    setReadDeadline(deadline);
    setWriteDeadline(deadline);
}

void Stream::setReadDeadline(TimePoint deadline) {
    auto state = state_;
    auto connection = connection_;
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
