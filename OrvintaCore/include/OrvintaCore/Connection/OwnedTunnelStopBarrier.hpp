#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "OrvintaCore/Core/Awaiting.hpp"

namespace orvinta {

// Stops every tunnel configuration that belongs to the caller, waits until all
// of them are seen stopped and releases them. It knows nothing of tunnels: the
// caller hands in the items it holds and the operations on them.
namespace OwnedTunnelStopBarrier {

// A progress report: the phase ("discover-initial", "discovered",
// "discover-final", "release-profile", "released", "stop-timeout"), the
// number of watched items, how many of them are not stopped, and the error
// of the failed step (null for the others).
using Diagnostic =
    std::function<void(std::string_view phase, std::size_t count, std::size_t active, std::exception_ptr error)>;

template <class Item>
using Items = std::vector<std::shared_ptr<Item>>;

// stopAll's own, defined below.
template <class Item>
struct Watch;

}  // namespace OwnedTunnelStopBarrier

// The working set of one call: the owned items in the order they were found.
template <class Item>
struct OwnedTunnelStopBarrier::Watch {
    std::function<bool(const std::shared_ptr<Item>&)> isOwned;
    std::function<bool(const std::shared_ptr<Item>&)> isStopped;
    std::function<void(const std::shared_ptr<Item>&)> stop;
    Diagnostic diagnostic;
    Items<Item> owned;

    bool contains(const std::shared_ptr<Item>& item) const {
        return std::any_of(owned.begin(), owned.end(), [&](const auto& known) { return known.get() == item.get(); });
    }
    Items<Item> ownedOf(const Items<Item>& items) const {
        Items<Item> result;
        for (const auto& item : items)
            if (item && isOwned(item)) result.push_back(item);
        return result;
    }
    void merge(const Items<Item>& items) {
        for (const auto& item : ownedOf(items))
            if (!contains(item)) owned.push_back(item);
    }
    std::size_t active() const {
        std::size_t count = 0;
        for (const auto& item : owned)
            if (!isStopped(item)) ++count;
        return count;
    }
    bool allStopped() const { return active() == 0; }
    void stopEach() const {
        for (const auto& item : owned) stop(item);
    }
    void report(std::string_view phase, std::exception_ptr error = nullptr) const {
        diagnostic(phase, owned.size(), active(), std::move(error));
    }
};

namespace OwnedTunnelStopBarrier {

// Runs on the caller's executor (the main executor); every operation is
// called there and only during the call. Items are told apart by identity
// (the same object); null items are skipped. `stop`, `isOwned`,
// `isStopped` and `diagnostic` must not throw; a `poll` that throws (a
// sleep cut short by cancellation) counts as returned. The barrier ignores
// the caller's cancellation and always runs to one of its exits.
//
// True when every owned item was seen stopped, the owned items of the last
// discovery were released, and every owned item still reports stopped
// afterwards; false otherwise. Never throws.
template <class Item>
boost::asio::awaitable<bool> stopAll(
    Items<Item> cached, std::type_identity_t<std::function<boost::asio::awaitable<Items<Item>>()>> discover,
    std::type_identity_t<std::function<bool(const std::shared_ptr<Item>&)>> isOwned,
    std::type_identity_t<std::function<bool(const std::shared_ptr<Item>&)>> isStopped,
    std::type_identity_t<std::function<void(const std::shared_ptr<Item>&)>> stop,
    std::function<boost::asio::awaitable<void>()> poll,
    std::type_identity_t<std::function<boost::asio::awaitable<void>(const std::shared_ptr<Item>&)>> release,
    int attempts, Diagnostic diagnostic) {
    // The flag belongs to the whole coroutine chain: give the caller's back on the way out.
    const bool throwIfCancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    Watch<Item> watch{std::move(isOwned), std::move(isStopped), std::move(stop), std::move(diagnostic), {}};
    watch.owned = watch.ownedOf(cached);
    watch.stopEach();

    bool result = false;
    const auto initial = co_await captureResult(discover());
    if (initial.error) {
        watch.report("discover-initial", initial.error);
        co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
        co_return false;
    }
    watch.merge(*initial.value);
    watch.report("discovered");
    watch.stopEach();

    const int cycles = std::max(1, attempts);
    bool ended = false;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (watch.allStopped()) {
            const auto last = co_await captureResult(discover());
            if (last.error) {
                watch.report("discover-final", last.error);
                ended = true;
                break;
            }
            const Items<Item> found = watch.ownedOf(*last.value);
            watch.merge(found);
            if (watch.allStopped()) {
                std::exception_ptr failure;
                for (const auto& item : found) {
                    const std::exception_ptr released = co_await captureException(release(item));
                    if (released) {
                        failure = released;
                        break;
                    }
                }
                if (failure) {
                    watch.report("release-profile", failure);
                } else {
                    watch.report("released");
                    result = watch.allStopped();
                }
                ended = true;
                break;
            }
            for (const auto& item : found)
                if (!watch.isStopped(item)) watch.stop(item);
        }
        try {
            co_await poll();
        } catch (...) {
        }
    }
    if (!ended) watch.report("stop-timeout");
    co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
    co_return result;
}

}  // namespace OwnedTunnelStopBarrier
}  // namespace orvinta
