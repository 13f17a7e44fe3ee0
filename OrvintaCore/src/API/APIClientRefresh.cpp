/*
 * Renews the sign-in so that one refresh token is sent by one holder at a time, within the process
 * and between processes sharing the vault. Inside the process, the first caller of `refresh` posts
 * a task and callers arriving meanwhile wait for its outcome. Between processes, the stored
 * session carries a start mark: `performRefresh` sets it before the request and afterwards
 * replaces the session, clears the mark or drops the session. The vault steps compare the token
 * inside one update, so a session changed meanwhile is left alone.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "APIClientImpl.hpp"
#include "APIClientSupport.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/StoredSession.hpp"

namespace orvinta {

using boost::asio::awaitable;
using namespace apiclient;

namespace {

const std::string sessionKey(StoredSession::vaultKey);
// Rounds of `performRefresh`. With a pause of 200 ms in each, a caller that keeps finding the mark
// gives up after about 50 x 0.2 = 10 seconds.
constexpr int attempts = 50;
// Seconds that an access token must remain valid to be reused; with exactly 30 left it is renewed.
constexpr double reuseMargin = 30;
// Seconds after which a mark counts as abandoned: at 61 the session is dropped, at exactly 60 the
// caller still waits.
constexpr double abandonedMarkAge = 60;
constexpr std::chrono::milliseconds pause{200};

APIProblem problem(const char* code, std::int64_t status) { return APIProblem(code, status, ""); }

StoredSession decodeStored(const Bytes& data) { return JSON::decoder().decode<StoredSession>(toText(data)); }
Bytes encodeStored(const StoredSession& stored) { return toBytes(JSON::encoder().encode(stored)); }

struct RefreshBody {
    std::string refresh_token;
    static constexpr auto codingFields() { return std::tuple{field("refresh_token", &RefreshBody::refresh_token)}; }
};

// The guarded changes of the item "session". Each runs as one vault update, so
// no two processes can both find the item unmarked and both mark it.

void setMark(Vault& vault, const std::string& token, Date now) {
    vault.update(sessionKey, [&](std::optional<Bytes> current) -> std::optional<Bytes> {
        if (!current) throw APIProblem::local("unauthenticated");
        StoredSession stored = decodeStored(*current);
        // The token is compared too, because the caller read it before this update and another
        // holder may have renewed the session since. Both cases tell the caller to read again.
        if (stored.session.refresh_token != token || stored.refreshStarted)
            throw APIProblem::local("refresh_in_progress");
        stored.refreshStarted = now;
        return encodeStored(stored);
    });
}

void storeRenewed(Vault& vault, const std::string& token, const NativeSession& renewed) {
    vault.update(sessionKey, [&](std::optional<Bytes> current) -> std::optional<Bytes> {
        if (!current) throw APIProblem::local("unauthenticated");
        // A sign-out or a new sign-in during the request wins over the late answer: the renewed
        // session only replaces the one whose token it came from.
        if (decodeStored(*current).session.refresh_token != token) throw APIProblem::local("unauthenticated");
        return encodeStored(StoredSession{renewed, std::nullopt});
    });
}

void clearMark(Vault& vault, const std::string& token) {
    vault.update(sessionKey, [&](std::optional<Bytes> current) -> std::optional<Bytes> {
        if (!current) return std::nullopt;
        StoredSession stored = decodeStored(*current);
        if (stored.session.refresh_token != token) return current;
        stored.refreshStarted.reset();
        return encodeStored(stored);
    });
}

void dropSession(Vault& vault, const std::string& token) {
    vault.update(sessionKey, [&](std::optional<Bytes> current) -> std::optional<Bytes> {
        if (!current) return std::nullopt;
        if (decodeStored(*current).session.refresh_token == token) return std::nullopt;
        return current;
    });
}

// Token and mark must both match the earlier reading; a session renewed or marked anew since then
// is not the abandoned one and stays.
void dropAbandoned(Vault& vault, const StoredSession& reading) {
    vault.update(sessionKey, [&](std::optional<Bytes> current) -> std::optional<Bytes> {
        if (!current) return std::nullopt;
        const StoredSession stored = decodeStored(*current);
        if (stored.session.refresh_token == reading.session.refresh_token &&
            stored.refreshStarted == reading.refreshStarted)
            return std::nullopt;
        return current;
    });
}

bool neverLeftMachine(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const URLError& failure) {
        return failure.neverLeftMachine();
    } catch (...) {
        return false;
    }
}

awaitable<bool> cancelled() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

awaitable<NativeSession> outcome(const std::shared_ptr<RefreshTask>& task) {
    if (task->error) std::rethrow_exception(task->error);
    co_return *task->session;
}

}  // namespace

// --- The refresh task ---------------------------------------------------------

void APIClient::Impl::startRefresh(std::shared_ptr<APIClient> keepAlive, std::shared_ptr<RefreshTask> task,
                                   bool force) {
    if (task->cancelled) {
        // Cancelled before it began.
        task->error = std::make_exception_ptr(cancellationError());
        finishRefresh(task);
        return;
    }
    // Taken before `task` is moved into the coroutine, since the arguments of the call below are
    // evaluated in no fixed order.
    auto cancellation = task->cancel.slot();
    boost::asio::co_spawn(strand, runRefresh(std::move(keepAlive), std::move(task), force),
                          boost::asio::bind_cancellation_slot(cancellation, [](std::exception_ptr) {}));
}

awaitable<void> APIClient::Impl::runRefresh(std::shared_ptr<APIClient> client, std::shared_ptr<RefreshTask> task,
                                            bool force) {
    Impl& self = *client->impl_;
    // A failure is kept in the task instead of thrown, so that each waiting caller can rethrow it;
    // the completion handler has nothing left to report.
    auto outcome = co_await captureResult(self.performRefresh(force));
    task->session = std::move(outcome.value);
    task->error = outcome.error;
    self.finishRefresh(task);
}

void APIClient::Impl::finishRefresh(const std::shared_ptr<RefreshTask>& task) {
    task->finished.set();
    // Otherwise the starter clears the task when it resumes. The comparisons keep an older task
    // from removing one started after it.
    if (task->starterGone && refreshTask == task && refreshGeneration == task->generation) refreshTask.reset();
}

awaitable<NativeSession> APIClient::refresh(bool force) {
    co_return co_await impl_->onStrand([this, force]() -> awaitable<NativeSession> {
        auto& state = *impl_;
        if (!state.credentialRefreshAllowed) {
            if (force) throw problem("credential_refresh_required", 401);
            // Without permission to refresh, a stored session serves until its access token
            // expires; the 30-second margin does not apply here.
            const auto session = co_await storedSession();
            if (!session || !(session->access_expires_at > state.now()))
                throw problem("credential_refresh_required", 401);
            co_return *session;
        }

        if (auto running = state.refreshTask) {
            co_await running->finished.wait();
            co_return co_await outcome(running);
        }

        state.refreshGeneration += 1;
        auto task = std::make_shared<RefreshTask>(state.strand, state.refreshGeneration);
        // The strand is not given up between the check above and this line, so two callers cannot
        // both start a task.
        state.refreshTask = task;
        // Started from a handler of its own: spawned from inside this coroutine it
        // would begin inline, on this coroutine's stack.
        boost::asio::post(state.strand, [&state, client = shared_from_this(), task, force] {
            state.startRefresh(client, task, force);
        });
        try {
            co_await task->finished.wait();
        } catch (...) {
            // This caller was cancelled; the task goes on and clears itself.
            task->starterGone = true;
            throw;
        }
        if (state.refreshGeneration == task->generation && state.refreshTask == task) state.refreshTask.reset();
        co_return co_await outcome(task);
    });
}

awaitable<NativeSession> APIClient::Impl::performRefresh(bool force) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const bool cancelledNow = co_await cancelled();
        if (cancelledNow) throw cancellationError();
        const bool last = attempt == attempts - 1;

        // Read anew in each round: after a pause the session may have been renewed elsewhere, and
        // an unforced call then returns it below.
        const auto data = vault->read(sessionKey);
        if (!data) throw problem("unauthenticated", 401);
        const StoredSession stored = decodeStored(*data);

        if (stored.refreshStarted) {
            const double age = now().secondsSince(*stored.refreshStarted);
            if (age > abandonedMarkAge) {
                dropAbandoned(*vault, stored);
                throw problem("refresh_uncertain", 401);
            }
            co_await sleeper->sleep(pause);
            if (last) throw APIProblem::local("refresh_in_progress");
            continue;
        }

        if (!force && stored.session.access_expires_at > now().addingSeconds(reuseMargin))
            co_return stored.session;

        const std::string token = stored.session.refresh_token;
        try {
            setMark(*vault, token, now());
        } catch (const APIProblem& failure) {
            if (failure.code != "refresh_in_progress") throw;
            if (last) throw APIProblem::local("refresh_in_progress");
            continue;
        }

        // From here on the backend may consume the token: every failure either
        // certainly never left the machine or makes the stored session unusable.
        const auto renewal = [&]() -> awaitable<NativeSession> {
            const std::string body = JSON::encoder().encode(RefreshBody{token});
            const HTTPExchange exchange =
                co_await send("/v1/auth/refresh", "POST", body, std::nullopt, std::nullopt);
            // The token may be used up by now, so a refresh cancelled here counts as uncertain and
            // discards even a good answer.
            const bool cancelledAfterSend = co_await cancelled();
            if (cancelledAfterSend) throw cancellationError();
            NativeSession renewed = decodeAPIAnswer<NativeSession>(exchange.body);
            storeRenewed(*vault, token, renewed);
            co_return renewed;
        };
        auto outcome = co_await captureResult(renewal());
        if (outcome.value) co_return std::move(*outcome.value);
        const std::exception_ptr failure = outcome.error;
        // The token is certainly unused, so the session stays and the caller gets the original
        // error. Other failures, even a 503 answer, go on to drop the session.
        if (neverLeftMachine(failure)) {
            clearMark(*vault, token);
            std::rethrow_exception(failure);
        }
        // A failed drop is swallowed. The mark then remains in the vault, which keeps the token
        // from being sent again, and a refresh more than 60 seconds later drops the session as
        // abandoned.
        try {
            dropSession(*vault, token);
        } catch (...) {
        }
        throw problem("refresh_uncertain", 401);
    }
    throw APIProblem::local("refresh_in_progress");
}

}  // namespace orvinta
