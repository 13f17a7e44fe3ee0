/*
 * Turns C calls into calls on two process-wide managers, one behind the ov_country functions and
 * one behind the other tunnel calls. Control calls run inside answer: a document, where there is
 * one, is length-checked, copied and parsed, the manager is called, and the result or the
 * exception becomes a heap reply that the caller hands to ov_free_string. Packet calls use no
 * JSON: they check pointers and ranges, pass the caller's memory on as spans and map exceptions to
 * an integer code. The country functions take their manager as a parameter, so their C entry
 * points only choose it.
 */
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "backend/CountryDevice.hpp"
#include "backend/CountryEntryPoints.hpp"
#include "backend/DeviceAssembly.hpp"
#include "backend/Documents.hpp"
#include "backend/EngineManagers.hpp"
#include "backend/Error.hpp"
#include "backend/PacketBridge.hpp"
#include "backend/Personal.hpp"
#include "backend/Reply.hpp"
#include "backend/RoutingStart.hpp"
#include "backend/Scheduler.hpp"
#include "backend/ov_engine.h"

namespace orvinta::backend {
namespace {

// The largest total length an IPv4 header can state. It bounds pushed packets and read buffers
// alike.
constexpr std::size_t packetLimit = 65535;

Manager* makeManager() {
    // Never destroyed: engine threads and timers may still run at exit.
    CountryClient::Options direct;
    // The direct client gets the same socket mark setting as the DeviceAssembly below. Each call
    // builds its own scheduler, so the two managers do not share a timer thread.
    direct.socketMark = socketMarkSetting();
    return new Manager([] { return ov_continuous_nanos(); }, std::make_shared<DeviceAssembly>(socketMarkSetting()),
                       std::make_shared<ThreadScheduler>(),
                       std::make_shared<CountryRoutingAssembly>(
                           [](std::string_view environment) { return countryrouting::Anchor(environment); }, direct));
}

// The memory must come from malloc, because ov_free_string releases it with free.
char* reply(const std::string& text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    // A failure is itself reported through a reply, so without memory for one nothing can be
    // reported, and the process ends instead of returning NULL.
    if (out == nullptr) std::abort();
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// An input document copied out of the caller's memory; start documents are
// wiped when the call returns.
class Document {
public:
    // A null pointer leaves the text empty instead of reaching assign. Callers run checkLength
    // first, so an oversized document is refused before it is copied.
    Document(const char* data, std::size_t length, bool secret) : secret_(secret) {
        if (data != nullptr) text_.assign(data, length);
    }
    ~Document() {
        // OPENSSL_cleanse is not optimised away, as a memset just before destruction could be. It
        // also runs when parsing or the manager throws, since unwinding destroys the object.
        if (secret_) OPENSSL_cleanse(text_.data(), text_.size());
    }
    // Deleting the copies also leaves the class without a move. A moved-from short string may keep
    // its bytes in its inline buffer with size zero, where the destructor would miss them.
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    // The view points into this object and must not be used after it is destroyed.
    std::string_view text() const { return text_; }

private:
    std::string text_;
    bool secret_;
};

// Reports by throwing, so it has to be called inside answer. The limit itself is allowed: a
// personal document of 131072 bytes passes, one of 131073 does not.
void checkLength(const char* data, std::size_t length, std::size_t limit) {
    if (data == nullptr || length == 0 || length > limit) throw Error("invalid_json", "Invalid JSON buffer length");
}

template <class Work>
char* answer(Work&& work) {
    try {
        return reply(work());
    } catch (const Error& error) {
        return reply(failureReply(error.code(), error.message()));
    } catch (...) {
        // Whatever is not an engine Error, such as RoutingPolicyUnavailable or std::bad_alloc,
        // gets this one fixed text, so its own message does not reach the host.
        return reply(failureReply("internal_error", "Client engine operation failed"));
    }
}

}  // namespace

Manager& serviceManager() {
    // A local static is initialised once even when several threads make the first call together,
    // so entry points need no lock of their own here.
    static Manager* const manager = makeManager();
    return *manager;
}

// Separate from serviceManager, so a handle from ov_country_start has to go back through the
// ov_country calls and not through ov_stop or ov_push_packet.
Manager& countryManager() {
    static Manager* const manager = makeManager();
    return *manager;
}

Protect protectPredicate(std::int32_t (*protect)(std::int32_t, void*), void* context) {
    if (protect == nullptr) return {};
    // Only the answer 1 counts as protected; 0, -1 and 2 all give false. The context pointer is
    // captured, not what it points to, so the host must keep that alive for as long as the
    // predicate can be called.
    return [protect, context](int socket) { return ov_call_protect(protect, socket, context) == 1; };
}

char* routingStart(Manager& manager, const char* document, std::size_t length, ov_protect_socket_fn protect,
                   void* context) {
    return answer([&] {
        checkLength(document, length, startDocumentLimit);
        const Document copy(document, length, true);
        const StartConfig config = ParseRoutingStart(copy.text());
        // Checked after parsing, so a bad document is reported as such even when the function is
        // missing too. countryStart checks in the opposite order.
        if (protect == nullptr) throw Error("socket_protect_required", "Socket protection is required");
        return startReply(manager.start(protectPredicate(protect, context), config, true));
    });
}

char* countryStart(Manager& manager, const char* document, std::size_t length, ov_protect_socket_fn protect,
                   void* context) {
    return answer([&] {
        if (protect == nullptr) throw Error("routing_mode_unsupported", "");
        checkLength(document, length, startDocumentLimit);
        const Document copy(document, length, true);
        const StartConfig config = ParseRoutingStart(copy.text());
        // Other modes are refused before the manager is called, so they start nothing.
        if (config.mode != "packet_bridge") throw Error("routing_mode_unsupported", "");
        return startReply(manager.start(protectPredicate(protect, context), config, true));
    });
}

char* countryCommand(Manager& manager, std::uint64_t handle, std::int32_t command, const char* document,
                     std::size_t length) {
    // Commands 0, 1 and 4 do not look at document and length, which may then be null and zero.
    return answer([&]() -> std::string {
        switch (command) {
        case 0: manager.Stop(handle); return okReply();
        case 1: return statsReply(manager.GetStats(handle));
        case 2: {
            checkLength(document, length, leaseDocumentLimit);
            const Document copy(document, length, false);
            manager.UpdateLease(handle, ParseLease(copy.text()));
            return okReply();
        }
        case 3: {
            // A replacement carries a whole routing start document, so it has the start limit, the
            // wiping and the parsing rules of a start, unlike the lease above.
            checkLength(document, length, startDocumentLimit);
            const Document copy(document, length, true);
            manager.ReplaceCountryPolicy(handle, ParseRoutingStart(copy.text()));
            return okReply();
        }
        case 4: manager.Rebind(handle); return okReply();
        default: throw Error("invalid_config", "");
        }
    });
}

std::int32_t countryPush(Manager& manager, std::uint64_t handle, std::int32_t channel, const std::uint8_t* packet,
                         std::size_t length) {
    // Ruling out other channels here lets the choice below treat everything but 0 as channel 1.
    if (packet == nullptr || length == 0 || length > packetLimit || (channel != 0 && channel != 1)) {
        return packetcode::invalid;
    }
    try {
        return channel == 0 ? manager.PushPacket(handle, {packet, length}) : manager.PushVPNPacket(handle, {packet, length});
    } catch (...) {
        return packetcode::invalid;
    }
}

std::int32_t countryRead(Manager& manager, std::uint64_t handle, std::int32_t channel, std::uint8_t* buffer,
                         std::size_t capacity, std::int32_t timeoutMs) {
    // A buffer that is too large is refused, not cut down: capacity 65536 gives invalid. Timeouts
    // of 0 and 1000 both pass; a longer wait takes repeated calls.
    if (buffer == nullptr || capacity == 0 || capacity > packetLimit || (channel != 0 && channel != 1) ||
        timeoutMs < 0 || timeoutMs > 1000) {
        return packetcode::invalid;
    }
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    try {
        return channel == 0 ? manager.ReadPacket(handle, {buffer, capacity}, timeout)
                            : manager.ReadVPNPacket(handle, {buffer, capacity}, timeout);
    } catch (...) {
        return packetcode::invalid;
    }
}

}  // namespace orvinta::backend

using namespace orvinta::backend;

extern "C" {

char* ov_start(const char* document, size_t length, ov_protect_socket_fn protect, void* context) {
    return answer([&] {
        checkLength(document, length, startDocumentLimit);
        const Document copy(document, length, true);
        const StartConfig config = ParseStart(copy.text());
        // A null protect is not refused here; the manager then receives an empty Protect.
        return startReply(serviceManager().start(protectPredicate(protect, context), config));
    });
}

char* ov_start_personal(const char* document, size_t length) {
    return answer([&] {
        checkLength(document, length, personalDocumentLimit);
        const Document copy(document, length, true);
        const PersonalConfig config = ParsePersonal(copy.text());
        // The empty Protect is what protectPredicate gives for a null function.
        return startReply(serviceManager().StartPersonal({}, config));
    });
}

char* ov_start_personal_protected(const char* document, size_t length, ov_protect_socket_fn protect, void* context) {
    return answer([&] {
        checkLength(document, length, personalDocumentLimit);
        const Document copy(document, length, true);
        const PersonalConfig config = ParsePersonal(copy.text());
        if (protect == nullptr) throw Error("socket_protect_required", "Socket protection is required");
        return startReply(serviceManager().StartPersonal(protectPredicate(protect, context), config));
    });
}

char* ov_stop(uint64_t handle) {
    return answer([&] {
        serviceManager().Stop(handle);
        return okReply();
    });
}

char* ov_update_lease(uint64_t handle, const char* document, size_t length) {
    return answer([&] {
        checkLength(document, length, leaseDocumentLimit);
        const Document copy(document, length, false);
        const Lease lease = ParseLease(copy.text());
        serviceManager().UpdateLease(handle, lease);
        return okReply();
    });
}

char* ov_stats(uint64_t handle) {
    return answer([&] { return statsReply(serviceManager().GetStats(handle)); });
}

char* ov_rebind(uint64_t handle) {
    return answer([&] {
        serviceManager().Rebind(handle);
        return okReply();
    });
}

char* ov_keygen(void) {
    return answer([] {
        const KeyPair keys = Keygen();
        // The reply holds the private key in clear text, so it must be released with
        // ov_free_string, which zeroes it; a bare free would leave the key in released memory.
        std::string text = encodeReply({{"ok", true}, {"private_key", keys.privateKey}, {"public_key", keys.publicKey}});
        return text;
    });
}

int32_t ov_push_packet(uint64_t handle, const uint8_t* packet, size_t length) {
    if (packet == nullptr || length == 0 || length > packetLimit) return packetcode::invalid;
    try {
        return serviceManager().PushPacket(handle, {packet, length});
    } catch (...) {
        return packetcode::invalid;
    }
}

int32_t ov_push_packets(uint64_t handle, const uint8_t* const* packets, const size_t* lengths, size_t count) {
    // The upper bound is also the size of the views array below, so the two must change together.
    if (packets == nullptr || lengths == nullptr || count == 0 || count > 64) return packetcode::invalid;
    std::span<const std::uint8_t> views[64];
    for (size_t i = 0; i < count; ++i) {
        // The whole batch is checked before the manager is called: if the third of five packets
        // has length 0, the answer is invalid and none of the five is queued.
        if (packets[i] == nullptr || lengths[i] == 0 || lengths[i] > packetLimit) return packetcode::invalid;
        views[i] = {packets[i], lengths[i]};
    }
    try {
        return serviceManager().PushPackets(handle, std::span(views, count));
    } catch (...) {
        return packetcode::invalid;
    }
}

int32_t ov_read_packet(uint64_t handle, uint8_t* buffer, size_t capacity, int32_t timeout_ms) {
    if (buffer == nullptr || capacity == 0 || capacity > packetLimit || timeout_ms < 0 || timeout_ms > 1000) {
        return packetcode::invalid;
    }
    try {
        return serviceManager().ReadPacket(handle, {buffer, capacity}, std::chrono::milliseconds(timeout_ms));
    } catch (...) {
        return packetcode::invalid;
    }
}

char* ov_start_routing(const char* document, size_t length, ov_protect_socket_fn protect, void* context) {
    return routingStart(serviceManager(), document, length, protect, context);
}

char* ov_country_start(const char* document, size_t length, ov_protect_socket_fn protect, void* context) {
    return countryStart(countryManager(), document, length, protect, context);
}

char* ov_country_command(uint64_t handle, int32_t command, const char* document, size_t length) {
    return countryCommand(countryManager(), handle, command, document, length);
}

int32_t ov_country_push(uint64_t handle, int32_t channel, const uint8_t* packet, size_t length) {
    return countryPush(countryManager(), handle, channel, packet, length);
}

int32_t ov_country_read(uint64_t handle, int32_t channel, uint8_t* buffer, size_t capacity, int32_t timeout_ms) {
    return countryRead(countryManager(), handle, channel, buffer, capacity, timeout_ms);
}

void ov_free_string(char* text) {
    if (text == nullptr) return;
    // Has to come before free. It finds the end by the terminating NUL, so text must be an
    // unaltered reply from this interface.
    wipeReplyText(text);
    std::free(text);
}

int32_t ov_call_protect(ov_protect_socket_fn protect, int32_t socket, void* context) {
    if (protect == nullptr) return 0;
    return protect(socket, context);
}

int64_t ov_continuous_nanos(void) {
    timespec now{};
    // CLOCK_MONOTONIC could not stand in here, as on Linux it stops while the system is suspended.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return INT64_MAX;
    // Seconds times 10^9 plus the nanoseconds, unavailable when it overflows.
    std::int64_t nanos = 0;
    // 5 s and 250 ns give 5000000250. The multiplication first overflows at 9223372037 s. A sum of
    // exactly INT64_MAX is the same value as the failure answer, so it counts as unavailable.
    if (now.tv_sec < 0 || __builtin_mul_overflow(static_cast<std::int64_t>(now.tv_sec), std::int64_t{1'000'000'000}, &nanos) ||
        __builtin_add_overflow(nanos, static_cast<std::int64_t>(now.tv_nsec), &nanos) || nanos == INT64_MAX) {
        return INT64_MAX;
    }
    return nanos;
}

}  // extern "C"
