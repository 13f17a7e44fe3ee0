/*
 * Turns a series of VPN status readings into waiting, connected or failed, and converts the
 * failures to and from text through one table. Whether progress was seen is remembered between
 * calls, so one object should follow one start.
 */
#include "OrvintaCore/Connection/NativeVPNStartup.hpp"

#include <array>
#include <utility>

namespace orvinta {
namespace {

using Failure = NativeVPNStartup::Failure;

constexpr std::array<std::pair<Failure, std::string_view>, 5> failureTexts{{
    {Failure::invalid, "invalid"},
    {Failure::disconnected, "disconnected"},
    {Failure::disconnecting, "disconnecting"},
    {Failure::timedOut, "timedOut"},
    {Failure::leaseExpired, "leaseExpired"},
}};

}  // namespace

NativeVPNStartup::Result NativeVPNStartup::observe(Status status, double now, std::optional<double> leaseDeadline) {
    // Deadlines come before the status, so even a connected tunnel fails once one is reached. A
    // missing lease deadline counts as expired.
    if (!leaseDeadline || now >= *leaseDeadline) return Result::failed(Failure::leaseExpired);
    if (now >= timeout_) return Result::failed(Failure::timedOut);
    switch (status) {
    case Status::invalid:
        return Result::failed(Failure::invalid);
    case Status::disconnected:
        // Disconnected is a failure only after progress: disconnected, connecting, disconnected
        // gives waiting, waiting, failed.
        return observedProgress_ ? Result::failed(Failure::disconnected) : Result::waiting();
    case Status::connecting:
    case Status::reasserting:
        observedProgress_ = true;
        return Result::waiting();
    case Status::connected:
        return Result::connected();
    case Status::disconnecting:
        return Result::failed(Failure::disconnecting);
    }
    // A raw value outside the system's set.
    return Result::failed(Failure::invalid);
}

std::string_view text(NativeVPNStartup::Failure failure) {
    for (const auto& [value, name] : failureTexts)
        if (value == failure) return name;
    return {};
}

std::optional<NativeVPNStartup::Failure> nativeVPNStartupFailure(std::string_view text) {
    for (const auto& [value, name] : failureTexts)
        if (name == text) return value;
    return std::nullopt;
}

}  // namespace orvinta
