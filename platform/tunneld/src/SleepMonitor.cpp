/*
 * Follows logind's PrepareForSleep signal on the system bus and reports true before sleep and
 * false after waking. The sd-bus connection has no thread of its own: a pump processes what is
 * pending, then arms an Asio wait on the bus descriptor and, when the bus asks for one, a timer,
 * and whichever fires first runs the pump again. start() connects and pumps once; stop() ends the
 * cycle. When the bus cannot be used, start() returns false and nothing is reported.
 */
#include "tunneld/SleepMonitor.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <string>

#include "tunneld/BusReplies.hpp"
#include "tunneld/Log.hpp"

namespace orvinta::tunneld {
namespace asio = boost::asio;

// Held by shared_ptr so that pending waits can keep weak pointers: a wait that completes after the
// monitor is gone finds nothing to lock and ends.
struct SleepMonitor::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, std::function<void(bool)> report_)
        : descriptor(executor), timer(executor), report(std::move(report_)) {}

    // The signal slot goes before the bus it was registered on. Until then sd-bus holds a raw
    // pointer to this object as the callback's userdata.
    ~Impl() {
        if (slot) sd_bus_slot_unref(slot);
        if (bus) sd_bus_flush_close_unref(bus);
    }

    asio::posix::stream_descriptor descriptor;
    asio::steady_timer timer;
    std::function<void(bool)> report;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    bool stopped = false;
    // Each pump waits afresh; the waits of an earlier one are ignored.
    std::uint64_t generation = 0;

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        const auto sleeping = prepareForSleepFlag(message);
        if (!sleeping) {
            log(LogLevel::warning, "a PrepareForSleep signal without its flag");
            return 0;
        }
        log(LogLevel::info, *sleeping ? "the machine prepares to sleep" : "the machine woke");
        if (self->report) self->report(*sleeping);
        return 0;
    }

    // Returns false when the bus cannot be opened or the signal cannot be matched. A missing
    // logind is merely logged, because the match is already in place and takes effect when logind
    // appears.
    bool connect() {
        int result = sd_bus_open_system(&bus);
        if (result < 0) {
            log(LogLevel::warning, std::string("no system bus (") + std::strerror(-result) + "); sleep and wake are not forwarded");
            bus = nullptr;
            return false;
        }
        result = sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "PrepareForSleep", &Impl::onSignal, this);
        if (result < 0) {
            log(LogLevel::warning, std::string("cannot follow logind's sleep signal (") + std::strerror(-result) +
                                       "); sleep and wake are not forwarded");
            return false;
        }
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
        sd_bus_message* reply = nullptr;
        result = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", &error, &reply, "s", "org.freedesktop.login1");
        const bool present = result >= 0 && nameHasOwnerAnswer(reply).value_or(false);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (!present) log(LogLevel::info, "logind is not on the system bus; sleep and wake are forwarded once it is");
        // Asio closes the descriptor it is given, and so does sd-bus, so Asio gets a duplicate.
        // With the same number, one of them would close a descriptor the other still uses.
        descriptor.assign(::dup(sd_bus_get_fd(bus)));
        return true;
    }

    // Runs the bus until it has nothing to do, then waits for its descriptor
    // or its next timeout.
    void pump() {
        if (stopped || bus == nullptr) return;
        // sd_bus_process handles about one message a call and returns 0 when idle. Waiting earlier
        // could stall, since messages already read into the bus's own buffer do not make the
        // descriptor readable again.
        for (;;) {
            const int result = sd_bus_process(bus, nullptr);
            if (result < 0) {
                log(LogLevel::warning, std::string("the system bus failed (") + std::strerror(-result) +
                                           "); sleep and wake are no longer forwarded");
                return;
            }
            if (result == 0) break;
        }
        const std::uint64_t current = ++generation;
        const int events = sd_bus_get_events(bus);
        std::uint64_t usec = 0;
        // The timeout is an absolute CLOCK_MONOTONIC time in microseconds, and UINT64_MAX means
        // there is none. With 5,000,000 here and a clock at 4,200,000 the timer runs for 800 ms; a
        // time already past gives 0 instead of wrapping around.
        if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
            timer.expires_after(std::chrono::microseconds(usec > nowUsec ? usec - nowUsec : 0));
            timer.async_wait([weak = weak_from_this(), current](const boost::system::error_code& error) {
                if (error) return;
                if (auto self = weak.lock(); self && self->generation == current) {
                    // Cancels the sibling wait before pumping again. If its handler was already
                    // queued with success, cancelling comes too late, and the raised generation
                    // makes that handler do nothing.
                    self->descriptor.cancel();
                    self->pump();
                }
            });
        }
        const auto wait = (events & POLLOUT) ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
        descriptor.async_wait(wait, [weak = weak_from_this(), current](const boost::system::error_code& error) {
            if (error) return;
            if (auto self = weak.lock(); self && self->generation == current) {
                self->timer.cancel();
                self->pump();
            }
        });
    }
};

SleepMonitor::SleepMonitor(asio::any_io_executor executor, std::function<void(bool)> report)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(report))) {}

SleepMonitor::~SleepMonitor() { stop(); }

bool SleepMonitor::start() {
    if (!impl_->connect()) return false;
    impl_->pump();
    return true;
}

// Sets the flag first, so a handler that still reaches pump() returns at once. The descriptor
// calls take an error code and therefore do not throw when the destructor repeats a stop or when
// start() never assigned a descriptor.
void SleepMonitor::stop() {
    impl_->stopped = true;
    boost::system::error_code ignored;
    impl_->timer.cancel();
    impl_->descriptor.cancel(ignored);
    impl_->descriptor.close(ignored);
}

}  // namespace orvinta::tunneld
