/*
 * Lets a coroutine sleep on a kernel timer file instead of an Asio timer. Each call creates its
 * own one-shot timer, arms it and waits until it becomes readable, so concurrent sleeps share
 * nothing.
 */
#include <sys/timerfd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "OrvintaCore/API/Sleeper.hpp"

namespace asio = boost::asio;

namespace orvinta {
namespace {

// A timer file on CLOCK_BOOTTIME, which keeps counting while the machine sleeps.
class ContinuousSleeper final : public Sleeper {
public:
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        // Besides saving work, this return is needed: a zero it_value disarms a timer file, and
        // the wait below would never end.
        if (duration <= std::chrono::nanoseconds::zero()) co_return;
        const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
        const auto executor = co_await asio::this_coro::executor;
        // From here the descriptor object owns `fd` and closes it on every way out, including an
        // exception or a cancelled wait.
        asio::posix::stream_descriptor timer(executor, fd);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
        // The remainder below one second goes here, so 1.5 s is split into 1 and 500000000.
        spec.it_value.tv_nsec = static_cast<long>((duration - seconds).count());
        if (::timerfd_settime(fd, 0, &spec, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "timerfd_settime");
        co_await timer.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<Sleeper> makeContinuousSleeper() { return std::make_shared<ContinuousSleeper>(); }

}  // namespace orvinta
