#pragma once

// One key slot of an OpenVPN session: its negotiation state, TLS client and
// data path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CCorvaneOpenVPNProtocol/DataPath.hpp"
#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"
#include "CorvaneUtils/Data.hpp"

namespace corvane::OpenVPN {

class SessionKey {
public:
    using Clock = std::chrono::steady_clock;
    enum class State { invalid = 0, hardReset = 1, softReset = 2, tls = 3 };
    enum class ControlState { preAuth = 0, preIfConfig = 1, connected = 2 };

    // The outcome of a data operation: no packets and not failed means the
    // slot has no data path yet.
    struct DataResult {
        std::optional<std::vector<Data>> packets;
        bool failed = false;
        std::optional<orvinta::platform::PlatformError> error;
    };

    SessionKey(std::uint8_t id, double timeout) : id(id), timeout(timeout), startTime(Clock::now()) {}
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;

    const std::uint8_t id;
    const double timeout;
    const Clock::time_point startTime;
    State state = State::invalid;
    std::optional<ControlState> controlState;
    std::unique_ptr<TLSBox> tlsOptional;
    std::unique_ptr<DataPath> dataPath;
    bool isTLSConnected = false;

    // The TLS client; its absence is an invariant violation.
    TLSBox& tls();
    DataResult encrypt(const std::vector<Data>& packets);
    DataResult decrypt(const std::vector<Data>& packets);
};

}  // namespace corvane::OpenVPN
