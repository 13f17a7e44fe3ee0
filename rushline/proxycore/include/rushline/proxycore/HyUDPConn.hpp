#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta::rushline::proxycore {

struct UDPDatagram {
    std::vector<std::uint8_t> Data;
    // The source, host and port joined by a colon.
    std::string Addr;
};

// One proxied UDP flow.
class HyUDPConn {
public:
    virtual ~HyUDPConn() = default;
    virtual void Close() = 0;
    // Waits for the next whole payload; throws quic::EndOfStream once the
    // flow has ended.
    virtual UDPDatagram Receive() = 0;
    virtual void Send(std::span<const std::uint8_t> payload, std::string_view address) = 0;
};

}  // namespace orvinta::rushline::proxycore
