#pragma once

// What the service takes out of the messages systemd's services send it on
// the system bus. Each reads the message from its current position.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>

namespace orvinta::tunneld {

// logind's PrepareForSleep signal: true before the machine sleeps, false
// after it woke; nothing when the signal carries no flag.
std::optional<bool> prepareForSleepFlag(sd_bus_message* signal);
// The bus's answer to NameHasOwner; nothing when it is not a flag.
std::optional<bool> nameHasOwnerAnswer(sd_bus_message* reply);
// The bus's answer to GetConnectionUnixProcessID; nothing when it carries
// no process id or the id 0.
std::optional<std::uint32_t> connectionProcessID(sd_bus_message* reply);

}  // namespace orvinta::tunneld
