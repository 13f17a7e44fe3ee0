#pragma once

#include <cstdint>

namespace orvinta::tunnel {

// What carries a tunnel run's packets, and whether the run is a personal
// server's: the tunnel engine (WireGuard, Hushveil), the Rushline engine, or
// the OpenVPN provider (a certificate run). A stopped runtime has the
// default: the engine, not personal.
class RunMode {
public:
    enum class Carrier : std::uint8_t { engine, rushline, certificate };

    constexpr RunMode() = default;
    constexpr RunMode(Carrier carrier, bool personal) : carrier_(carrier), personal_(personal) {}

    static constexpr RunMode rushlineRun() { return {Carrier::rushline, false}; }
    static constexpr RunMode certificateRun(bool personal = false) { return {Carrier::certificate, personal}; }
    static constexpr RunMode personalRun() { return {Carrier::engine, true}; }

    constexpr Carrier carrier() const { return carrier_; }
    constexpr bool rushline() const { return carrier_ == Carrier::rushline; }
    constexpr bool certificate() const { return carrier_ == Carrier::certificate; }
    constexpr bool personal() const { return personal_; }

    // The same run, now carried by `carrier` (a personal start learns its
    // carrier from the profile).
    constexpr RunMode carriedBy(Carrier carrier) const { return {carrier, personal_}; }

    constexpr bool operator==(const RunMode&) const = default;

private:
    Carrier carrier_ = Carrier::engine;
    bool personal_ = false;
};

}  // namespace orvinta::tunnel
