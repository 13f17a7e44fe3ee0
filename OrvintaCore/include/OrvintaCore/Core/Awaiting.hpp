#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace orvinta {

// A coroutine cannot co_await inside a catch block. These await a body and hand
// back how it ended, so that the failure can be handled (with awaits) after it.
//
//     const std::exception_ptr error = co_await captureException(step());
//     if (error) ...
//
// Awaiting them is a co_await like any other: a coroutine already cancelled
// while its cancellation throws (`throw_if_cancelled`) throws there, before
// the body runs. Await into a named local, never inside a condition.

// What the body threw; a null pointer when it ended normally.
inline boost::asio::awaitable<std::exception_ptr> captureException(boost::asio::awaitable<void> body) {
    std::exception_ptr error;
    try {
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    co_return error;
}

// How a body that gives a value ended: its value, or what it threw.
template <class T>
struct Captured {
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<Captured<T>> captureResult(boost::asio::awaitable<T> body) {
    Captured<T> outcome;
    try {
        T value = co_await std::move(body);
        outcome.value.emplace(std::move(value));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return std::move(outcome);
}

}  // namespace orvinta
