/*
 * Reads the single boolean or number from a D-Bus message, and gives nothing when the message is
 * null or the read fails.
 */
#include "tunneld/BusReplies.hpp"

namespace orvinta::tunneld {

namespace {

std::optional<bool> readFlag(sd_bus_message* message) {
    // sd-bus stores a "b" as an int; a bool would be too small for it.
    int flag = 0;
    if (message == nullptr || sd_bus_message_read(message, "b", &flag) < 0) return std::nullopt;
    return flag != 0;
}

}  // namespace

std::optional<bool> prepareForSleepFlag(sd_bus_message* signal) { return readFlag(signal); }

std::optional<bool> nameHasOwnerAnswer(sd_bus_message* reply) { return readFlag(reply); }

std::optional<std::uint32_t> connectionProcessID(sd_bus_message* reply) {
    std::uint32_t pid = 0;
    if (reply == nullptr || sd_bus_message_read(reply, "u", &pid) < 0 || pid == 0) return std::nullopt;
    return pid;
}

}  // namespace orvinta::tunneld
