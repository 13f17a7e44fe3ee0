#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvinta::detail {

// One asynchronous name look-up over c-ares (hosts file, then DNS), driven by
// the executor it is given. All calls must come from that executor.
class HostLookup : public std::enable_shared_from_this<HostLookup> {
public:
    struct Result {
        int status = 0;  // ARES_SUCCESS or an ARES_E* code
        std::vector<boost::asio::ip::tcp::endpoint> endpoints;
        std::vector<boost::asio::ip::address> nameServers;  // the servers that were asked
    };

    static std::shared_ptr<HostLookup> make(boost::asio::any_io_executor executor,
                                            const std::vector<std::string>& nameServers);
    ~HostLookup();

    // Resolves `host` (a name or a numeric address) for TCP `port`.
    boost::asio::awaitable<Result> resolve(std::string host, std::uint16_t port);
    // Ends a running look-up with ARES_ECANCELLED.
    void cancel();

    struct State;

private:
    explicit HostLookup(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace orvinta::detail
