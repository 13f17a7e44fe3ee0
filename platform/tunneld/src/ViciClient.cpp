/*
 * Runs commands against the charon daemon over its Unix socket, using Asio coroutines.
 * Client::command makes a fresh Connection for the call, subscribes to an event if one is named,
 * sends the request and reads packets until the response, while one timer bounds the whole
 * exchange. Connection turns socket and decoding errors into ClientError, which command catches to
 * clean up. Client::checked sits on top and also throws when the reply does not report success.
 */
#include "tunneld/ViciClient.hpp"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace orvinta::tunneld::vici {

namespace asio = boost::asio;

Connection::Connection(asio::any_io_executor executor, std::filesystem::path socket)
    : socket_(std::move(executor)), path_(std::move(socket)) {}

asio::awaitable<void> Connection::open() {
    boost::system::error_code error;
    co_await socket_.async_connect(asio::local::stream_protocol::endpoint(path_.string()),
                                   asio::redirect_error(asio::use_awaitable, error));
    if (error) throw ClientError("cannot reach charon at " + path_.string() + ": " + error.message());
}

// The error_code overload does not throw, and closing twice is fine, which happens when command
// cleans up after its watchdog has fired. Operations pending on the socket finish with an error.
void Connection::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<void> Connection::send(const Packet& packet) {
    // asio::buffer only refers to these bytes, so they must outlive the write; as a local they
    // stay in the coroutine frame until async_write has sent them all or failed.
    const std::string bytes = encodePacket(packet);
    boost::system::error_code error;
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
    if (error) throw ClientError("writing to charon failed: " + error.message());
}

asio::awaitable<Packet> Connection::receive() {
    std::array<char, 16384> chunk{};
    for (;;) {
        std::optional<std::string> payload;
        try {
            // The reader is asked before the socket, since one read can bring several packets and
            // a buffered one would otherwise wait for new traffic. A packet longer than chunk is
            // gathered over several rounds.
            payload = reader_.next();
        } catch (const DecodeError& e) {
            throw ClientError(std::string("charon sent a bad packet: ") + e.what());
        }
        if (payload) {
            try {
                co_return decodePacket(*payload);
            } catch (const DecodeError& e) {
                throw ClientError(std::string("charon sent a bad packet: ") + e.what());
            }
        }
        boost::system::error_code error;
        const std::size_t n = co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        if (error) throw ClientError("the connection to charon ended: " + error.message());
        reader_.append(std::string_view(chunk.data(), n));
    }
}

asio::awaitable<void> Connection::subscribe(const std::string& event, bool on) {
    const Packet request{on ? PacketType::eventRegister : PacketType::eventUnregister, event, {}};
    co_await send(request);
    for (;;) {
        auto packet = co_await receive();
        if (packet.type == PacketType::eventConfirm) co_return;
        if (packet.type == PacketType::eventUnknown) throw ClientError("charon does not know the event " + event);
        // Events of an earlier registration may still arrive.
        if (packet.type == PacketType::event) continue;
        throw ClientError("charon answered an event registration with packet type " +
                          std::to_string(static_cast<int>(packet.type)));
    }
}

Client::Client(asio::any_io_executor executor, std::filesystem::path socket)
    : executor_(std::move(executor)), path_(std::move(socket)) {}

asio::awaitable<Section> Client::command(std::string name, Section message, std::chrono::milliseconds limit,
                                         std::string streamEvent, std::vector<Section>* streamed) {
    auto connection = std::make_shared<Connection>(executor_, path_);
    // The watchdog closes the connection, which ends every wait on it.
    auto watchdog = std::make_shared<asio::steady_timer>(executor_);
    auto expired = std::make_shared<bool>(false);
    // The limit spans connecting, subscribing and all packets; an arriving event does not extend
    // it.
    watchdog->expires_after(limit);
    // The handler shares ownership of connection and expired, since it may run after the coroutine
    // has returned.
    watchdog->async_wait([connection, expired](const boost::system::error_code& error) {
        // Cancelling the timer also runs this handler, but with an error, so only a real expiry
        // sets the flag.
        if (error) return;
        *expired = true;
        connection->close();
    });
    try {
        co_await connection->open();
        // Subscribing comes before the request, so that events sent as soon as the command starts
        // are not missed.
        if (!streamEvent.empty()) co_await connection->subscribe(streamEvent);
        const Packet request{PacketType::cmdRequest, name, std::move(message)};
        co_await connection->send(request);
        for (;;) {
            auto packet = co_await connection->receive();
            if (packet.type == PacketType::event) {
                if (streamed && packet.name == streamEvent) streamed->push_back(std::move(packet.message));
                continue;
            }
            if (packet.type == PacketType::cmdUnknown) throw ClientError("charon does not know the command " + name);
            if (packet.type != PacketType::cmdResponse) {
                throw ClientError("charon answered " + name + " with packet type " + std::to_string(static_cast<int>(packet.type)));
            }
            watchdog->cancel();
            connection->close();
            co_return std::move(packet.message);
        }
    } catch (const ClientError& e) {
        watchdog->cancel();
        connection->close();
        // After an expiry the caught error only says that the connection broke, so the flag
        // selects the timeout message instead.
        if (*expired) throw ClientError("charon did not answer " + name + " in time");
        throw;
    }
}

asio::awaitable<Section> Client::checked(std::string name, Section message, std::chrono::milliseconds limit) {
    auto response = co_await command(name, std::move(message), limit, std::string(), nullptr);
    if (response.text("success") != "yes") {
        const std::string reason = response.text("errmsg", "no reason given");
        throw ClientError(name + " failed: " + reason);
    }
    co_return response;
}

}  // namespace orvinta::tunneld::vici
