/*
 * Takes one verification challenge from policy to spent proof. prepare() fetches the policy in a
 * coroutine and hands it to state_, which holds the challenge. Page messages come in through
 * post(), are turned into compact JSON and checked by receive(); a verified result arms a one-shot
 * timer that runs until takeProof() succeeds or the time is up. generation_ drops a policy answer
 * overtaken by a later prepare() or reset(), while the challenge's id drops late messages,
 * failures and timer events of an earlier challenge.
 */
#include "InlineAuthVerification.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QFile>
#include <QJSValue>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <ctime>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"

namespace orvinta::ui {
namespace asio = boost::asio;
namespace {

double systemUptime() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds plus the nanosecond part: 5 s and 250'000'000 ns give 5.25. Only differences
    // between two readings mean anything.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Copied by the constructor, so changing these later leaves existing objects on their old limits.
std::chrono::milliseconds defaultExpiryDelay{240'000};
std::chrono::milliseconds defaultLoadLimit{60'000};

// Takes what it needs as parameters, which live in the coroutine's frame across the wait. A
// failure is kept as a value, so both outcomes pass the same check below before they reach done.
asio::awaitable<void> preparing(QPointer<InlineAuthVerification> self, std::int64_t generation,
                                std::shared_ptr<APIClient> api,
                                std::function<void(const AuthVerificationPolicy*, std::exception_ptr)> done) {
    std::exception_ptr failure;
    std::optional<AuthVerificationPolicy> policy;
    try {
        policy = co_await api->authVerificationPolicy();
    } catch (...) {
        failure = std::current_exception();
    }
    // This must come after the wait: by then the object may be gone or may have moved to a newer
    // generation, and done holds a bare this.
    if (!self || self->generation() != generation) co_return;
    // The pointer leads into this coroutine's frame, so done may use the policy only during the
    // call.
    done(policy ? &*policy : nullptr, failure);
}

}  // namespace

InlineAuthVerification::InlineAuthVerification(QObject* parent)
    : QObject(parent), uptime(systemUptime), expiryDelay_(defaultExpiryDelay), loadLimit_(defaultLoadLimit) {}

void InlineAuthVerification::setLimitsForTesting(std::chrono::milliseconds expiryDelay,
                                                 std::chrono::milliseconds loadLimit) {
    defaultExpiryDelay = expiryDelay;
    defaultLoadLimit = loadLimit;
}

InlineAuthVerification::~InlineAuthVerification() { cancelExpiry(); }

QString InlineAuthVerification::phase() const {
    using Phase = InlineAuthVerificationState::Phase;
    switch (state_.phase()) {
        case Phase::loading: return QStringLiteral("loading");
        case Phase::disabled: return QStringLiteral("disabled");
        case Phase::waiting: return QStringLiteral("waiting");
        case Phase::verified: return QStringLiteral("verified");
        case Phase::failed: return QStringLiteral("failed");
        case Phase::expired: return QStringLiteral("expired");
        case Phase::consumed: return QStringLiteral("consumed");
    }
    // Reached only with a value outside the enumerators; QML then sees an empty phase.
    return {};
}

QString InlineAuthVerification::challengeID() const { return hasChallenge() ? qt(state_.challenge()->id) : QString(); }

QString InlineAuthVerification::challengeURL() const { return hasChallenge() ? qt(state_.challenge()->url) : QString(); }

void InlineAuthVerification::prepare(asio::any_io_executor executor, std::shared_ptr<APIClient> api, std::string action) {
    // Raised before anything else, so an answer still under way for the previous prepare() no
    // longer matches and is dropped.
    const std::int64_t generation = ++generation_;
    cancelExpiry();
    state_ = InlineAuthVerificationState();
    setPageHeight(minimumHeight);
    // Shows the fresh state at once, before the policy has arrived.
    emit changed();
    const std::string apiURL = api->baseURL();
    auto done = [this, apiURL, action](const AuthVerificationPolicy* policy, std::exception_ptr failure) {
        if (policy) {
            try {
                state_.prepare(*policy, apiURL, action);
            } catch (...) {
                // A policy that state_ rejects is treated the same as one that could not be
                // fetched.
                failure = std::current_exception();
            }
        }
        if (failure) {
            // A cancelled load is no failed verification, so the state stays as it is and nobody
            // is notified.
            if (isCancellation(failure)) return;
            state_.fail();
        }
        emit changed();
    };
    asio::co_spawn(executor, preparing(QPointer(this), generation, std::move(api), std::move(done)),
                   asio::detached);
}

// Unreadable JSON fails the challenge, while readable JSON that is not addressed to it is ignored.
// A size message ends here; only the others go on to state_ and can change the phase.
void InlineAuthVerification::receive(std::string_view message, std::string_view challengeID) {
    const auto& challenge = state_.challenge();
    if (!challenge || challenge->id != challengeID) return;
    std::optional<JSONDocument> document;
    try {
        // Thrown inside the try so that an oversized message takes the same way out as a malformed
        // one.
        if (message.size() > maxMessageBytes) throw std::length_error("page message too long");
        document = JSONDocument::parse(message);
    } catch (...) {
        failState();
        return;
    }
    const JSONReader root = document->reader();
    if (root.type() != JSONReader::Type::object || root.keys().empty()) return;
    const auto isString = [](const std::optional<JSONReader>& value) {
        return value && value->type() == JSONReader::Type::string;
    };
    const auto matches = [&](const char* key, const std::string& expected) {
        const auto value = root.member(key);
        return isString(value) && value->string() == expected;
    };
    // The message must repeat both the challenge's id, as nonce, and its action; otherwise it
    // changes nothing.
    if (!matches("nonce", std::string(challengeID)) || !matches("action", challenge->action)) return;
    if (const auto status = root.member("status"); isString(status) && status->string() == "size") {
        const auto height = root.member("height");
        if (!height || (height->type() != JSONReader::Type::integer && height->type() != JSONReader::Type::floating))
            return;
        const double value = height->number();
        // A NaN would pass through clamp unchanged, and as it never equals itself, setPageHeight()
        // would signal every time.
        if (!std::isfinite(value)) return;
        // A page asking for 500 gets 360, one asking for 40 gets 78.
        setPageHeight(std::clamp(value, minimumHeight, maximumHeight));
        return;
    }
    // Copied first, because the call below may change the state that challenge refers into.
    const std::string id = challenge->id;
    try {
        state_.receive(message, challengeID, uptime());
    } catch (...) {
        failState();
        return;
    }
    // The old timer goes before a new one is armed, since startExpiry() overwrites the descriptor
    // without closing it.
    cancelExpiry();
    if (state_.phase() == InlineAuthVerificationState::Phase::verified) startExpiry(id);
    emit changed();
}

// The id check keeps a late failure of an earlier page from failing the current challenge.
void InlineAuthVerification::fail(std::string_view challengeID) {
    if (!state_.challenge() || state_.challenge()->id != challengeID) return;
    failState();
}

std::optional<AuthVerificationProof> InlineAuthVerification::takeProof(std::string_view action) {
    try {
        std::optional<AuthVerificationProof> proof = state_.takeProof(action, uptime());
        cancelExpiry();
        emit changed();
        return proof;
    } catch (...) {
        // The attempt may have changed the phase even though it threw, so the view is told before
        // the caller gets the exception.
        emit changed();
        throw;
    }
}

void InlineAuthVerification::reset() {
    // Makes a policy answer still on its way stale; otherwise it would fill the cleared state
    // again.
    ++generation_;
    cancelExpiry();
    state_ = InlineAuthVerificationState();
    emit changed();
}

void InlineAuthVerification::post(const QVariant& body, const QString& challengeID, const QString& frameURL) {
    // The address must equal the challenge's exactly, so a page the frame has moved on to cannot
    // answer for it.
    if (!hasChallenge() || frameURL != challengeURL()) return;
    // The channel hands the page's value over as JSON, a script value or a map.
    QVariant value = body;
    // Unwrapped first, because the script value may itself hold one of the kinds tested below.
    if (value.metaType() == QMetaType::fromType<QJSValue>()) value = value.value<QJSValue>().toVariant();
    QJsonObject object;
    if (value.metaType() == QMetaType::fromType<QJsonValue>() && value.toJsonValue().isObject())
        object = value.toJsonValue().toObject();
    else if (value.metaType() == QMetaType::fromType<QJsonObject>())
        object = value.toJsonObject();
    else if (value.metaType() == QMetaType::fromType<QVariantMap>())
        object = QJsonObject::fromVariantMap(value.toMap());
    else
        return;
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (json.isEmpty()) {
        failChallenge(challengeID);
        return;
    }
    receive(std::string_view(json.constData(), static_cast<std::size_t>(json.size())), challengeID.toStdString());
}

void InlineAuthVerification::failChallenge(const QString& challengeID) { fail(challengeID.toStdString()); }

bool InlineAuthVerification::allowsNavigation(const QString& url, bool mainFrame) const {
    if (!hasChallenge()) return false;
    return state_.challenge()->allowsNavigation(url.toStdString(), mainFrame);
}

QString InlineAuthVerification::bridgeScript() const {
    // The channel client is a resource of Qt WebChannel, there once the web
    // view's module is loaded.
    QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QFile handler(QStringLiteral(":/Orvinta/SignIn/VerificationBridge.js"));
    // Either script missing gives an empty string, never half a bridge.
    if (!client.open(QIODevice::ReadOnly) || !handler.open(QIODevice::ReadOnly)) return {};
    // The line breaks keep a line comment at the end of one script from swallowing what follows
    // it.
    return QStringLiteral("(function () {\n") + QString::fromUtf8(client.readAll()) + QStringLiteral("\n") +
           QString::fromUtf8(handler.readAll()) + QStringLiteral("\n})();\n");
}

void InlineAuthVerification::setPageHeight(double value) {
    if (value == pageHeight_) return;
    pageHeight_ = value;
    emit pageHeightChanged();
}

void InlineAuthVerification::failState() {
    cancelExpiry();
    state_.fail();
    emit changed();
}

void InlineAuthVerification::startExpiry(const std::string& challengeID) {
    expiryFD_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (expiryFD_ < 0) return;
    itimerspec when{};
    // A zero time would disarm the timer instead of firing it, so the delay is at least 1 ms.
    const auto delay = std::max(expiryDelay_, std::chrono::milliseconds(1));
    when.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000);
    // The rest below a second, in nanoseconds: 1500 ms become 1 s and 500'000'000 ns.
    when.it_value.tv_nsec = static_cast<long>((delay.count() % 1000) * 1'000'000);
    ::timerfd_settime(expiryFD_, 0, &when, nullptr);
    expiryChallenge_ = challengeID;
    expiryNotifier_ = std::make_unique<QSocketNotifier>(expiryFD_, QSocketNotifier::Read);
    connect(expiryNotifier_.get(), &QSocketNotifier::activated, this, &InlineAuthVerification::expiryFired);
}

void InlineAuthVerification::cancelExpiry() {
    // The notifier goes before the descriptor it watches is closed. Calling this with no timer
    // armed does nothing harmful, as the descriptor is then -1.
    expiryNotifier_.reset();
    if (expiryFD_ >= 0) ::close(expiryFD_);
    expiryFD_ = -1;
    expiryChallenge_.clear();
}

void InlineAuthVerification::expiryFired() {
    // Copied because cancelExpiry() clears the stored id, which is still needed to tell whether
    // the challenge is the same one.
    const std::string id = expiryChallenge_;
    cancelExpiry();
    if (!state_.challenge() || state_.challenge()->id != id) return;
    state_.expire();
    emit changed();
}

}  // namespace orvinta::ui
