/*
 * Lets coroutines wait for one yes or no from the user, and supplies the window functions browser
 * control needs. askApproval() parks its completion handler in a list, the prompt shows while that
 * list is not empty, and answer() completes the waiting handlers with the same value.
 */
#include "BrowserControlAdapter.hpp"

#include <QWindow>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvinta::ui {
namespace asio = boost::asio;

void raiseWindow(QWindow* window) {
    if (!window) return;
    // Clears only the minimised bit, so a maximised or full-screen window keeps that state.
    if (window->windowStates() & Qt::WindowMinimized) window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->requestActivate();
}

BrowserControlAdapter::BrowserControlAdapter(QObject* parent) : QObject(parent) {}

BrowserControlAdapter::~BrowserControlAdapter() = default;

asio::awaitable<bool> BrowserControlAdapter::askApproval() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [this](auto handler) {
            // Only the handler that finds the list empty turns prompting on; later ones join the
            // open prompt without a signal.
            const bool first = waiting_.empty();
            waiting_.emplace_back(std::move(handler));
            if (first) emit promptingChanged();
        },
        asio::use_awaitable);
}

void BrowserControlAdapter::answer(bool allowed) {
    if (waiting_.empty()) return;
    // The list is taken out before the signal and the handlers, so prompting() already reads
    // false, and a handler that asks again opens a new prompt instead of joining the answered one.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    emit promptingChanged();
    for (auto& handler : waiting) asio::dispatch(asio::append(std::move(handler), allowed));
}

void BrowserControlAdapter::raise() { raiseWindow(window_); }

BrowserControl::Window BrowserControlAdapter::hooks(std::function<asio::awaitable<bool>()> extensionReady) {
    const QPointer<BrowserControlAdapter> self(this);
    return BrowserControl::Window{
        .activate = [self] {
            if (self) self->raise();
        },
        .askApproval = [self]() -> asio::awaitable<bool> {
            // With the adapter gone nobody can answer, which counts as a refusal.
            if (!self) co_return false;
            co_return co_await self->askApproval();
        },
        .extensionReady = std::move(extensionReady),
    };
}

std::function<std::shared_ptr<BrowserControl>(const std::shared_ptr<AppModel>&)> BrowserControlAdapter::factory(
    std::string environment, std::function<asio::awaitable<bool>()> extensionReady) {
    // Holds the adapter by plain pointer, so call it only while the adapter lives.
    return [this, environment = std::move(environment),
            extensionReady = std::move(extensionReady)](const std::shared_ptr<AppModel>& model) {
        return BrowserControl::create(
            model, {.environment = environment, .window = hooks(extensionReady), .socketPath = {}, .limits = {}});
    };
}

}  // namespace orvinta::ui
