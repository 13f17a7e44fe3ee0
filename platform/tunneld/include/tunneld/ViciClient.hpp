#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tunneld/ViciMessage.hpp"

namespace orvinta::tunneld::vici {

// charon answered a command with "unknown command", or an event
// registration with "unknown event", or the connection broke or timed out.
class ClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One connection to charon's VICI socket, used by one coroutine at a time.
class Connection {
public:
    Connection(boost::asio::any_io_executor executor, std::filesystem::path socket);
    boost::asio::awaitable<void> open();
    void close();

    boost::asio::awaitable<void> send(const Packet& packet);
    // The next packet. Throws ClientError when the connection ends or breaks.
    boost::asio::awaitable<Packet> receive();

    // Registers (or unregisters) an event; throws ClientError when charon
    // does not know it.
    boost::asio::awaitable<void> subscribe(const std::string& event, bool on = true);

private:
    boost::asio::local::stream_protocol::socket socket_;
    std::filesystem::path path_;
    PacketReader reader_;
};

// Commands to charon; each runs on a connection of its own, so commands may
// overlap (an initiate that waits for the IKE exchange does not hold up a
// list-sas).
class Client {
public:
    Client(boost::asio::any_io_executor executor, std::filesystem::path socket);

    // Sends the command and returns charon's response. While it runs, the
    // events named `streamEvent` are registered and gathered into `streamed`
    // (list-sas streams "list-sa"). Gives up with ClientError after `limit`.
    boost::asio::awaitable<Section> command(std::string name, Section message,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30),
                                            std::string streamEvent = {},
                                            std::vector<Section>* streamed = nullptr);
    // command(), then throws ClientError with charon's "errmsg" unless the
    // response says success = yes.
    boost::asio::awaitable<Section> checked(std::string name, Section message,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30));

    const std::filesystem::path& socket() const { return path_; }

private:
    boost::asio::any_io_executor executor_;
    std::filesystem::path path_;
};

}  // namespace orvinta::tunneld::vici
