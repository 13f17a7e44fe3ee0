// The messages of logind and the bus (for resolved) that the service reads:
// a message of any arguments that the input spells out, read by the
// service's readers, which find a value exactly when the message begins
// with an argument of that type, and then its value.
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "tunneld/BusReplies.hpp"

namespace tunneld = orvinta::tunneld;

namespace {

// A bus that never talks: messages need one to be made.
sd_bus* quietBus() {
    static sd_bus* bus = [] {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        sd_bus* made = nullptr;
        if (sd_bus_new(&made) < 0 || sd_bus_set_fd(made, pair[0], pair[0]) < 0 || sd_bus_start(made) < 0) std::abort();
        return made;
    }();
    return bus;
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
    std::uint64_t number(int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | byte();
        return value;
    }
    std::string text() {
        std::string out;
        for (std::size_t n = byte() % 24; n > 0 && !empty(); --n) {
            // Printable: sd-bus refuses texts that are not UTF-8.
            out.push_back(static_cast<char>(0x20 + byte() % 95));
        }
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct First {
    char type = 0;
    std::uint64_t value = 0;
};

// Appends one argument the input chooses; false when sd-bus refused it.
bool appendOne(sd_bus_message* m, Input& in, First& first, bool isFirst) {
    static constexpr char types[] = "ybnqiuxtdsgva";
    const char type = types[in.byte() % (sizeof types - 1)];
    int r = 0;
    std::uint64_t value = 0;
    switch (type) {
    case 'y': value = in.number(1); r = sd_bus_message_append(m, "y", static_cast<std::uint8_t>(value)); break;
    case 'b': value = in.byte() & 1; r = sd_bus_message_append(m, "b", static_cast<int>(value)); break;
    case 'n': value = in.number(2); r = sd_bus_message_append(m, "n", static_cast<std::int16_t>(value)); break;
    case 'q': value = in.number(2); r = sd_bus_message_append(m, "q", static_cast<std::uint16_t>(value)); break;
    case 'i': value = in.number(4); r = sd_bus_message_append(m, "i", static_cast<std::int32_t>(value)); break;
    case 'u': value = in.number(4); r = sd_bus_message_append(m, "u", static_cast<std::uint32_t>(value)); break;
    case 'x': value = in.number(8); r = sd_bus_message_append(m, "x", static_cast<std::int64_t>(value)); break;
    case 't': value = in.number(8); r = sd_bus_message_append(m, "t", value); break;
    case 'd': r = sd_bus_message_append(m, "d", static_cast<double>(in.number(4)) / 7.0); break;
    case 's': r = sd_bus_message_append(m, "s", in.text().c_str()); break;
    case 'g': r = sd_bus_message_append(m, "g", "u"); break;
    case 'v': value = in.byte() & 1; r = sd_bus_message_append(m, "v", "b", static_cast<int>(value)); break;
    case 'a': r = sd_bus_message_append(m, "as", 2, in.text().c_str(), in.text().c_str()); break;
    }
    if (isFirst) first = {type, value};
    return r >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(quietBus(), &m, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep") < 0)
        std::abort();
    First first;
    bool any = false;
    for (int count = in.byte() % 6; count > 0 && !in.empty(); --count) {
        if (!appendOne(m, in, first, !any)) break;
        any = true;
    }
    if (sd_bus_message_seal(m, 1, 0) < 0) std::abort();

    const auto expectFlag = [&](std::optional<bool> got) {
        if (first.type == 'b' ? got != std::optional<bool>(first.value != 0) : got.has_value()) std::abort();
    };
    if (sd_bus_message_rewind(m, 1) < 0) std::abort();
    expectFlag(tunneld::prepareForSleepFlag(m));
    if (sd_bus_message_rewind(m, 1) < 0) std::abort();
    expectFlag(tunneld::nameHasOwnerAnswer(m));
    if (sd_bus_message_rewind(m, 1) < 0) std::abort();
    const auto pid = tunneld::connectionProcessID(m);
    const bool pidExpected = first.type == 'u' && first.value != 0;
    if (pidExpected ? pid != std::optional<std::uint32_t>(static_cast<std::uint32_t>(first.value)) : pid.has_value())
        std::abort();
    sd_bus_message_unref(m);
    return 0;
}
