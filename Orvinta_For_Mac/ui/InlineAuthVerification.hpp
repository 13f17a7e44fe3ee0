#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QVariant>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCore/API/HumanVerification.hpp"

namespace orvinta {
class APIClient;
}

namespace orvinta::ui {

// One inline verification page of a sign-in form: the core's state, the
// page's height and the expiry of a received proof. The web view (loaded
// only while a challenge is shown) reads the challenge from here and hands
// every page message and failure back. GUI thread only.
class InlineAuthVerification final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(bool hasChallenge READ hasChallenge NOTIFY changed)
    Q_PROPERTY(QString challengeID READ challengeID NOTIFY changed)
    Q_PROPERTY(QString challengeURL READ challengeURL NOTIFY changed)
    Q_PROPERTY(double pageHeight READ pageHeight NOTIFY pageHeightChanged)
    Q_PROPERTY(int loadLimit READ loadLimit CONSTANT)
public:
    static constexpr double minimumHeight = 78;
    static constexpr double maximumHeight = 360;
    // Bigger page messages are not read.
    static constexpr std::size_t maxMessageBytes = 64 * 1024;

    explicit InlineAuthVerification(QObject* parent = nullptr);
    ~InlineAuthVerification() override;

    const InlineAuthVerificationState& state() const { return state_; }
    QString phase() const;
    bool hasChallenge() const { return state_.challenge().has_value(); }
    QString challengeID() const;
    QString challengeURL() const;
    double pageHeight() const { return pageHeight_; }
    int loadLimit() const { return static_cast<int>(loadLimit_.count()); }
    std::int64_t generation() const { return generation_; }

    // Starts a new challenge for the action; runs on `executor` (the GUI's).
    void prepare(boost::asio::any_io_executor executor, std::shared_ptr<APIClient> api, std::string action);
    // One page message (JSON) of the challenge `challengeID`.
    void receive(std::string_view message, std::string_view challengeID);
    void fail(std::string_view challengeID);
    // None when no verification is needed; else the proof, or throws
    // "verification_required" / "verification_expired".
    std::optional<AuthVerificationProof> takeProof(std::string_view action);
    void reset();

    // --- The web view's side ---
    // A message the page posted through the bridge, with the main frame's
    // address at that moment; only objects from the challenge's own page count.
    Q_INVOKABLE void post(const QVariant& body, const QString& challengeID, const QString& frameURL);
    Q_INVOKABLE void failChallenge(const QString& challengeID);
    Q_INVOKABLE bool allowsNavigation(const QString& url, bool mainFrame) const;
    // The one script the page gets: the channel client and the message
    // handler, both private to one function scope.
    Q_INVOKABLE QString bridgeScript() const;

    // Tests: the clocks and the limits.
    std::function<double()> uptime;
    // Tests: the limits of the models made from now on.
    static void setLimitsForTesting(std::chrono::milliseconds expiryDelay, std::chrono::milliseconds loadLimit);

signals:
    void changed();
    void pageHeightChanged();

private:
    void setPageHeight(double value);
    void failState();
    void startExpiry(const std::string& challengeID);
    void cancelExpiry();
    void expiryFired();

    InlineAuthVerificationState state_;
    double pageHeight_ = minimumHeight;
    std::int64_t generation_ = 0;
    std::chrono::milliseconds expiryDelay_;
    std::chrono::milliseconds loadLimit_;
    // The expiry timer counts on the boot clock, sleep included.
    int expiryFD_ = -1;
    std::unique_ptr<QSocketNotifier> expiryNotifier_;
    std::string expiryChallenge_;
};

}  // namespace orvinta::ui
