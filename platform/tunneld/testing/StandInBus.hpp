#pragma once

// What the stand-ins for system services on a test bus share: they own a
// name on the system bus that DBUS_SYSTEM_BUS_ADDRESS names, answer calls to
// one object (and, as a fallback, those below it) and tell the test through
// a file that they are ready.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace orvinta::testing::standin {

// Serves `handler` at `objectPath` under `name` until the bus fails; makes
// `readyFile` once the name is owned. Returns the program's exit status.
inline int serve(const char* name, const char* objectPath, sd_bus_message_handler_t handler, bool fallback,
                 const std::string& readyFile) {
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_system(&bus); r < 0) {
        std::fprintf(stderr, "no system bus: %s\n", std::strerror(-r));
        return 1;
    }
    sd_bus_slot* slot = nullptr;
    const int added = fallback ? sd_bus_add_fallback(bus, &slot, objectPath, handler, nullptr)
                               : sd_bus_add_object(bus, &slot, objectPath, handler, nullptr);
    if (added < 0) {
        std::fprintf(stderr, "cannot add the object: %s\n", std::strerror(-added));
        return 1;
    }
    // A stand-in the test just killed may still hold the name for a moment.
    for (int attempt = 0;; ++attempt) {
        const int r = sd_bus_request_name(bus, name, 0);
        if (r >= 0) break;
        if (r != -EEXIST || attempt == 500) {
            std::fprintf(stderr, "cannot own the name: %s\n", std::strerror(-r));
            return 1;
        }
        ::usleep(20'000);
    }
    // The file, made once the name is owned, tells the test it may call.
    std::ofstream(readyFile, std::ios::app).flush();
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            std::fprintf(stderr, "bus failed: %s\n", std::strerror(-r));
            return 1;
        }
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}

}  // namespace orvinta::testing::standin
