#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace orvinta::tunneld {

// Follows logind's PrepareForSleep signal on the system bus (sd-bus) and
// reports it: true before the machine sleeps, false after it woke. Without a
// system bus it logs that once and reports nothing; without logind on the bus
// it logs that once and reports whatever logind says once it comes.
class SleepMonitor {
public:
    SleepMonitor(boost::asio::any_io_executor executor, std::function<void(bool sleeping)> report);
    ~SleepMonitor();
    SleepMonitor(const SleepMonitor&) = delete;
    SleepMonitor& operator=(const SleepMonitor&) = delete;

    // Connects and starts listening; false when there is no system bus.
    bool start();
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvinta::tunneld
