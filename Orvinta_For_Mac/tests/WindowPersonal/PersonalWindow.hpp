/*
 * Gives tests a window whose personal servers page works on real model code, with a scripted peer
 * on a local socket in place of the tunnel service. The fixture prepares the socket, peer and
 * model factory; openPage() then signs in and shows the page, and choose() and type() act as the
 * user. With scriptTunnel(), start and stop requests are answered at once and their status changes
 * follow from separate threads. The model and stored() share one vault, so a test can compare the
 * page with what was saved.
 */
#pragma once

// The window with the real personal-server model over a memory vault; the
// tunnel service is the stand-in that answers as a test scripts it.

#include <sys/stat.h>

#include <QMetaObject>
#include <QQuickItem>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Orvinta_For_Mac/PersonalServerModel.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Tunnel/PersonalProfileStore.hpp"
#include "TunnelServicePeer.hpp"
#include "WindowFixture.hpp"
#include "platform/netext/TunnelServiceClient.hpp"

namespace orvinta::testing {

inline const char* const personalWireGuard =
    "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\nAddress = 10.0.0.2/24\n"
    "DNS = 10.0.0.1\n[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"
    "Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n";

class PersonalWindow : public WindowTest {
protected:
    using json = nlohmann::json;

    // The members are initialised before this body, so the socket variable is already set. A
    // connection left from an earlier test is dropped before the new peer takes its place. The
    // model is built only when makePersonal is called, and the fixture keeps a share of it.
    PersonalWindow() {
        platform::disconnectFromTunnelService();
        peer.emplace(socketPath);
        makePersonal = [this](boost::asio::any_io_executor main) -> std::shared_ptr<PersonalServers> {
            PersonalServerModel::Dependencies d;
            d.mainExecutor = main;
            d.vault = personalVault;
            d.extensionApproval = []() -> boost::asio::awaitable<void> { co_return; };
            d.limits.monitorPause = std::chrono::milliseconds(100);
            servers = PersonalServerModel::create(d);
            return servers;
        };
    }
    // The order matters: window and model go first, then the threads are joined, because they
    // still use the peer, and only then may the peer go. A std::thread destroyed while joinable
    // would end the process.
    ~PersonalWindow() override {
        closeWindow();
        servers.reset();
        for (auto& thread : scripted) thread.join();
        platform::disconnectFromTunnelService();
        peer.reset();
    }

    // Signed in, on the personal servers page.
    void openPage() {
        // A failed ASSERT leaves only this helper, not the test that called it.
        start(true);
        storeSignIn();
        ASSERT_TRUE(runtime->load());
        runtime->show();
        ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar"); })) << shown();
        reopen();
    }
    void reopen() {
        QMetaObject::invokeMethod(item("root-view"), "openPersonal");
        ASSERT_TRUE(waitFor([&] { return shows("personal-servers"); })) << shown();
    }

    // A file of the given content in the test's folder.
    std::string file(const std::string& name, const std::string& content) {
        const auto path = folder / name;
        // The temporary stream closes at the end of the statement, so the content is written
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Gives null when the sheet is not open or has no session yet, which lets choose() poll it.
    QObject* session() {
        QQuickItem* body = item("personal-import-sheet");
        QObject* sheet = body ? body->property("sheet").value<QObject*>() : nullptr;
        return sheet ? sheet->property("session").value<QObject*>() : nullptr;
    }
    // Opens the import sheet and hands the path to it as the chooser does.
    void choose(const std::string& path) {
        // An open sheet is reused, so a second file can be chosen in the same session.
        if (!shows("personal-import-sheet")) click("personal-import");
        ASSERT_TRUE(waitFor([&] { return session() != nullptr; })) << shown();
        QObject* reading = session();
        QMetaObject::invokeMethod(reading, "choose", Q_ARG(QUrl, QUrl::fromLocalFile(QString::fromStdString(path))));
        ASSERT_TRUE(waitFor([&] { return !reading->property("reading").toBool(); })) << "the read never ended";
    }
    bool enabled(const char* objectName) {
        QQuickItem* found = item(objectName);
        return found && found->isEnabled();
    }
    // Ctrl+A selects the old text, so the first key replaces it; an empty text therefore changes
    // nothing. Characters go through toLatin1(), so only Latin-1 text can be typed.
    void type(const char* objectName, const QString& text) {
        click(objectName);
        QTest::keyClick(runtime->window(), Qt::Key_A, Qt::ControlModifier);
        for (const QChar c : text) QTest::keyClick(runtime->window(), c.toLatin1());
    }
    // A fresh store over the shared vault on each call, so the result is what was saved and not
    // what the model holds in memory.
    std::vector<PersonalProfile> stored() { return PersonalProfileStore(personalVault).all(); }
    std::string rowID(std::size_t index) { return stored().at(index).id().uuidString(); }

    // The service brings a started tunnel up, stops it when asked and
    // reports verified traffic.
    void scriptTunnel() {
        peer->override("start", [this](const json& request) -> std::optional<json> {
            pushLater(request["identifier"], {2, 3});
            return json{{"id", request["id"]}, {"ok", true}};
        });
        peer->override("stop", [this](const json& request) -> std::optional<json> {
            pushLater(request["identifier"], {5, 1});
            return json{{"id", request["id"]}, {"ok", true}};
        });
        peer->override("message", [](const json& request) -> std::optional<json> {
            const std::string stats = R"({"state":"running","last_handshake_at":"2026-12-16T10:00:00Z",)"
                                      R"("rx_bytes":"100","tx_bytes":"200","lease_remaining_ms":0,"data_verified":true})";
            return json{{"id", request["id"]},
                        {"ok", true},
                        {"data", base64::encode(std::vector<std::uint8_t>(stats.begin(), stats.end()))}};
        });
    }
    // The statuses come from a thread of their own, so the handler can reply first: for a start, 2
    // follows after about 60 ms and 3 after about 120 ms. The identifier and list are captured by
    // value since the thread outlives the call.
    void pushLater(const std::string& identifier, std::vector<int> statuses) {
        std::lock_guard guard(scriptedMutex);
        scripted.emplace_back([this, identifier, statuses] {
            for (const int status : statuses) {
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                // The status is set before the event goes out, so a client that asks on receiving
                // it finds the same value.
                peer->setStatus(identifier, json{{"status", status}});
                peer->pushEvent({{"event", "status"}, {"configuration", identifier}, {"status", status}});
            }
        });
    }

    // Must stay above socketVariable, which reads it: members are initialised in the order they
    // are declared.
    std::filesystem::path socketPath = folder / "tunneld.sock";
    ScopedVariable socketVariable{"ORVINTA_TUNNELD_SOCKET", socketPath.string()};
    std::optional<TunnelServicePeer> peer;
    std::shared_ptr<MemoryVault> personalVault = std::make_shared<MemoryVault>();
    std::shared_ptr<PersonalServerModel> servers;
    std::mutex scriptedMutex;
    std::vector<std::thread> scripted;
};

}  // namespace orvinta::testing
