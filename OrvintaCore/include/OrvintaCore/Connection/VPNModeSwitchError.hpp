#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace orvinta {

// The failures of a VPN switch itself. Without a text of its own: the
// application shows `changedConnection` as "当前连接已变化，请重新选择。" and
// `stopPending` as the problem code "tunnel_stop_pending".
class VPNModeSwitchError : public std::exception {
public:
    enum Case {
        // The activity changed after the request or confirmation was made.
        changedConnection,
        // The active VPN was not seen to stop.
        stopPending,
    };

    VPNModeSwitchError(Case value) : value_(value) {}  // NOLINT: converts like an enumeration case

    Case value() const { return value_; }
    // The case's name, for logs.
    const char* what() const noexcept override;

    bool operator==(const VPNModeSwitchError& other) const { return value_ == other.value_; }

private:
    Case value_;
};

}  // namespace orvinta

template <>
struct std::hash<orvinta::VPNModeSwitchError> {
    std::size_t operator()(const orvinta::VPNModeSwitchError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.value()));
    }
};
