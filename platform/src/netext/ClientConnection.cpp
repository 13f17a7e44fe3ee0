/*
 * Carries requests and events over one local socket to the tunnel service, as JSON frames matched
 * to their callers by number. Public calls post their work to the I/O thread, where a request is
 * sent at once or queued while a connection is being made. Replies come back through readMore and
 * handleFrame to the handler stored under their id. Every loss of an established connection goes
 * through lose, which fails whatever is outstanding and may schedule a new attempt. Each
 * asynchronous socket operation remembers the generation it began under and does nothing if that
 * has changed since.
 */
#include "ClientConnection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <future>
#include <system_error>

#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::platform {

// An empty variable counts as unset. startConnect calls this for every attempt, so a changed value
// takes effect at the next connection.
std::filesystem::path tunnelServiceSocketPath() {
    const char* overridden = std::getenv("ORVINTA_TUNNELD_SOCKET");
    if (overridden != nullptr && *overridden != '\0') return overridden;
    return "/run/orvinta/tunneld.sock";
}

void setTunnelServiceRequestTimeout(std::chrono::milliseconds timeout) {
    client::ServiceConnection::shared().setRequestTimeout(timeout);
}

void disconnectFromTunnelService() { client::ServiceConnection::shared().disconnect(); }

}  // namespace orvinta::platform

namespace orvinta::platform::client {

namespace asio = boost::asio;
using json = nlohmann::json;

PlatformError serviceUnavailable(const std::string& message) {
    return PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(NEVPNErrorCode::configurationReadWriteFailed),
                         "The VPN service is not available: " + message);
}

namespace {
constexpr std::chrono::milliseconds kLongestReconnectDelay{5'000};
constexpr std::chrono::milliseconds kFirstReconnectDelay{100};

// A handler's exception must not end the I/O thread.
void deliver(const ReplyHandler& handler, const std::optional<PlatformError>& error, const json& reply) {
    try {
        handler(error, reply);
    } catch (...) {
    }
}
}  // namespace

ServiceConnection& ServiceConnection::shared() {
    // Never destroyed: completion handlers may still run while the process exits.
    static auto* connection = new ServiceConnection();
    return *connection;
}

ServiceConnection::ServiceConnection() {
    // The work guard keeps run() from returning while nothing is pending. The thread starts in the
    // constructor's body, when the members declared after thread_ have been initialized too.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
}

ServiceConnection::~ServiceConnection() {
    // Dropping the work guard after closing the socket and the timer lets run() come to its end,
    // which the join below waits for. The destructor must therefore run on another thread, since a
    // thread cannot join itself.
    asio::post(io_, [this] {
        lose("the client closes", false);
        reconnectTimer_.cancel();
        work_.reset();
    });
    thread_.join();
}

void ServiceConnection::setEventHandlers(EventHandler onEvent, std::function<void()> onReconnected) {
    // The handlers are replaced on the I/O thread because that thread reads them without a lock.
    asio::post(io_, [this, onEvent = std::move(onEvent), onReconnected = std::move(onReconnected)]() mutable {
        onEvent_ = std::move(onEvent);
        onReconnected_ = std::move(onReconnected);
    });
}

bool ServiceConnection::connected() const {
    std::lock_guard lock(stateMutex_);
    return publishedState_ == State::connected;
}

void ServiceConnection::setState(State state) {
    // state_ belongs to the I/O thread and is read there without a lock; publishedState_ is its
    // copy for connected(), which may be called from elsewhere.
    state_ = state;
    std::lock_guard lock(stateMutex_);
    publishedState_ = state;
}

bool ServiceConnection::connectAndWait() {
    if (connected()) return true;
    auto outcome = std::make_shared<std::promise<bool>>();
    auto future = outcome->get_future();
    asio::post(io_, [this, outcome] {
        // The state is looked at again here, since it may have changed between the check above and
        // this task.
        if (state_ == State::connected) {
            outcome->set_value(true);
            return;
        }
        // An attempt already under way is joined, not repeated. Both connectFinished and lose
        // answer the waiters, so the caller's wait ends whichever way the attempt goes.
        connectWaiters_.push_back([outcome](bool ok) { outcome->set_value(ok); });
        if (state_ == State::disconnected) startConnect();
    });
    return future.get();
}

void ServiceConnection::setRequestTimeout(std::chrono::milliseconds timeout) {
    // Applies to requests sent from then on; timers already running keep their old limit.
    asio::post(io_, [this, timeout] { requestTimeout_ = timeout; });
}

void ServiceConnection::disconnect() {
    // The promise is shared because, on the I/O thread, this method returns before the posted task
    // has run.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(io_, [this, done] {
        lose("the connection was closed", false);
        reconnectTimer_.cancel();
        done->set_value();
    });
    // Waiting here would block the very thread that has to run the task.
    if (onIOThread()) return;
    finished.wait();
}

void ServiceConnection::request(json request, ReplyHandler handler) {
    asio::post(io_, [this, request = std::move(request), handler = std::move(handler)]() mutable {
        if (state_ == State::connected) {
            send(std::move(request), std::move(handler));
            return;
        }
        // Queued requests go out once the connection stands. Only the disconnected state starts an
        // attempt, so requests made while connecting share one socket. The time-out begins in
        // send, not while a request waits here.
        waitingForConnection_.push_back({std::move(request), std::move(handler)});
        if (state_ == State::disconnected) startConnect();
    });
}

void ServiceConnection::startConnect() {
    setState(State::connecting);
    // A request can arrive while a reconnection is waiting for its delay; the attempt starting now
    // replaces it.
    reconnectTimer_.cancel();
    socket_.emplace(io_);
    const auto generation = ++generation_;
    socket_->async_connect(asio::local::stream_protocol::endpoint(tunnelServiceSocketPath().string()),
                           [this, generation](const boost::system::error_code& error) {
                               if (generation != generation_) return;
                               connectFinished(error);
                           });
}

void ServiceConnection::connectFinished(const boost::system::error_code& error) {
    if (error) {
        socket_.reset();
        setState(State::disconnected);
        // Queued requests fail with this attempt instead of waiting for a later one.
        const auto failure = serviceUnavailable(error.message());
        auto waiting = std::move(waitingForConnection_);
        waitingForConnection_.clear();
        auto waiters = std::move(connectWaiters_);
        connectWaiters_.clear();
        for (auto& waiter : waiters) waiter(false);
        for (auto& queued : waiting) deliver(queued.handler, failure, json());
        // True only after an established connection was lost, so a service that was never reached
        // is not retried in the background. The delay keeps growing from one failed attempt to the
        // next.
        if (reconnectWanted_) scheduleReconnect();
        return;
    }
    setState(State::connected);
    // A fresh reader ensures that no partial frame of an earlier connection is joined to the first
    // bytes of this one.
    reader_ = frames::FrameReader();
    refusal_.reset();
    reconnectDelay_ = kFirstReconnectDelay;
    // Remembered before the flag is set, so that the very first connection does not count as a
    // reconnection.
    const bool again = wasConnected_;
    wasConnected_ = true;
    reconnectWanted_ = true;
    readMore();
    // Events come on this connection from now on; the answer needs nothing.
    send(json{{"op", "subscribe"}}, [](const std::optional<PlatformError>&, const json&) {});
    // Queued requests follow the subscription, in the order in which they were made.
    auto waiting = std::move(waitingForConnection_);
    waitingForConnection_.clear();
    for (auto& queued : waiting) send(std::move(queued.request), std::move(queued.handler));
    auto waiters = std::move(connectWaiters_);
    connectWaiters_.clear();
    for (auto& waiter : waiters) waiter(true);
    if (again && onReconnected_) onReconnected_();
}

void ServiceConnection::send(json request, ReplyHandler handler) {
    const auto id = nextId_++;
    request["id"] = id;
    std::string frame;
    try {
        // Invalid UTF-8 is replaced, because dump would otherwise throw an exception that is not
        // caught here. A frame that cannot be encoded fails its own request before anything is
        // registered, and the connection stays up.
        frame = frames::encodeFrame(request.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const frames::FrameError& error) {
        deliver(handler, PlatformError(NEVPNErrorDomain, static_cast<std::int64_t>(NEVPNErrorCode::configurationInvalid),
                                       std::string("The request cannot be sent: ") + error.what()),
                json());
        return;
    }
    Pending pending{std::move(handler), std::make_unique<asio::steady_timer>(io_, requestTimeout_)};
    pending.timer->async_wait([this, id](const boost::system::error_code& error) {
        // An error means the timer was cancelled. An expiry may also have been queued just before
        // the reply arrived, in which case the entry is already gone. Erasing the entry before
        // delivering keeps the handler to one call, and handleFrame drops an answer that comes
        // later.
        if (error) return;
        const auto found = pending_.find(id);
        if (found == pending_.end()) return;
        auto timedOut = std::move(found->second);
        pending_.erase(found);
        deliver(timedOut.handler, serviceUnavailable("no answer in time"), json());
    });
    pending_.emplace(id, std::move(pending));
    outgoing_.push_back(std::move(frame));
    writeNext();
}

void ServiceConnection::writeNext() {
    // Only one write may be under way, as overlapping async_write calls could mix the bytes of two
    // frames. The completion calls this again for the next frame.
    if (writing_ || outgoing_.empty() || state_ != State::connected) return;
    writing_ = true;
    const auto generation = generation_;
    // The buffer points into the front string, which must stay in place until the write completes.
    // Appending to a deque does not move its elements, so send may add frames meanwhile.
    asio::async_write(*socket_, asio::buffer(outgoing_.front()),
                      [this, generation](const boost::system::error_code& error, std::size_t) {
                          if (generation != generation_) return;
                          writing_ = false;
                          if (error) {
                              lose("sending failed: " + error.message(), true);
                              return;
                          }
                          outgoing_.pop_front();
                          writeNext();
                      });
}

void ServiceConnection::readMore() {
    const auto generation = generation_;
    // Waits only until the socket is readable; receiveInto then reads from the descriptor itself.
    // Each round arms the next one at its end.
    socket_->async_wait(asio::socket_base::wait_read, [this, generation](const boost::system::error_code& error) {
        if (generation != generation_) return;
        if (error) {
            lose("reading failed: " + error.message(), true);
            return;
        }
        try {
            const auto status = frames::receiveInto(socket_->native_handle(), reader_);
            while (auto frame = reader_.next()) {
                handleFrame(frame->body);
                // A handler may have dropped the connection.
                if (generation != generation_) return;
            }
            // Checked after the received frames are handled, so a refusal sent just before the
            // close is already in refusal_ when lose looks for it.
            if (status == frames::ReceiveStatus::closed) {
                lose("the service closed the connection", true);
                return;
            }
        } catch (const std::exception& failure) {
            // A frame that is not a JSON object, or a failure while receiving, ends the connection
            // as a broken one.
            lose(failure.what(), true);
            return;
        }
        readMore();
    });
}

// Frames without an id are events or a refusal of the connection; frames with one are replies and
// are matched to a pending request.
void ServiceConnection::handleFrame(const std::string& body) {
    const auto message = jsonlimits::parse<json>(body);
    if (!message.is_object()) throw frames::FrameError("a frame that is not a JSON object");
    const auto id = message.find("id");
    if (id == message.end()) {
        if (message.contains("event") && onEvent_) {
            try {
                onEvent_(message);
            } catch (...) {
            }
        } else if (const auto error = message.find("error"); error != message.end() && error->is_object()) {
            const auto text = error->find("message");
            refusal_ = serviceUnavailable(text != error->end() && text->is_string() ? text->get<std::string>() : "refused");
        }
        return;
    }
    if (!id->is_number_integer()) return;
    const auto found = pending_.find(id->get<std::int64_t>());
    // An answer after its time-out, or to nothing asked: dropped.
    if (found == pending_.end()) return;
    auto answered = std::move(found->second);
    pending_.erase(found);
    answered.timer->cancel();
    const auto ok = message.find("ok");
    if (ok != message.end() && ok->is_boolean() && ok->get<bool>()) {
        deliver(answered.handler, std::nullopt, message);
        return;
    }
    // Anything but "ok": true is a failure. These defaults hold for each part of the error that is
    // missing or of the wrong kind.
    std::string domain = NEVPNErrorDomain;
    std::int64_t code = static_cast<std::int64_t>(NEVPNErrorCode::configurationUnknown);
    std::string text = "The VPN service refused the request";
    if (const auto error = message.find("error"); error != message.end() && error->is_object()) {
        if (const auto d = error->find("domain"); d != error->end() && d->is_string()) domain = d->get<std::string>();
        if (const auto c = error->find("code"); c != error->end() && c->is_number_integer()) code = c->get<std::int64_t>();
        if (const auto m = error->find("message"); m != error->end() && m->is_string()) text = m->get<std::string>();
    }
    deliver(answered.handler, PlatformError(domain, code, text), json());
}

void ServiceConnection::lose(const std::string& why, bool reconnect) {
    // Raised first, so that callbacks of the socket closed below find a different generation and
    // leave the new state alone.
    ++generation_;
    if (socket_) {
        boost::system::error_code ignored;
        socket_->close(ignored);
        socket_.reset();
    }
    setState(State::disconnected);
    writing_ = false;
    outgoing_.clear();
    reader_ = frames::FrameReader();
    // A refusal says more than the bare reason for the close, so it takes precedence. It is then
    // cleared and cannot colour a later loss.
    const auto failure = refusal_ ? *refusal_ : serviceUnavailable(why);
    refusal_.reset();
    auto pending = std::move(pending_);
    pending_.clear();
    auto waiting = std::move(waitingForConnection_);
    waitingForConnection_.clear();
    auto waiters = std::move(connectWaiters_);
    connectWaiters_.clear();
    for (auto& waiter : waiters) waiter(false);
    for (auto& [id, entry] : pending) {
        entry.timer->cancel();
        deliver(entry.handler, failure, json());
    }
    for (auto& queued : waiting) deliver(queued.handler, failure, json());
    // A deliberate close passes false and stays closed until the next request or connectAndWait.
    reconnectWanted_ = reconnect && wasConnected_;
    if (reconnectWanted_) {
        reconnectDelay_ = kFirstReconnectDelay;
        scheduleReconnect();
    }
}

void ServiceConnection::scheduleReconnect() {
    reconnectTimer_.expires_after(reconnectDelay_);
    // Each attempt doubles the next delay: 100, 200, 400 and so on up to 3200 ms, then 5000
    // because 6400 exceeds the limit.
    reconnectDelay_ = std::min(reconnectDelay_ * 2, kLongestReconnectDelay);
    reconnectTimer_.async_wait([this](const boost::system::error_code& error) {
        // A request may have started connecting in the meantime, or the connection may have been
        // closed on purpose.
        if (error || state_ != State::disconnected || !reconnectWanted_) return;
        startConnect();
    });
}

}  // namespace orvinta::platform::client
