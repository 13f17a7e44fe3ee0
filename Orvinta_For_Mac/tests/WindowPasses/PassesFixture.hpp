#pragma once

// The window signed in as a user of the local backend, with the helpers the
// passes, orders and wholesale tests share.

#include <QKeyEvent>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <string>

#include "OrvintaCore/Core/L10n.hpp"
#include "WindowFixture.hpp"

namespace orvinta::testing {

// Takes the addresses that the window asks the desktop to open.
class Browser final : public QObject {
    Q_OBJECT
public:
    std::vector<QString> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url.toString()); }
};

class PassesWindowTest : public WindowTest {
protected:
    // A user without any pass, signed in so that the launch restore finds them.
    std::string signIn() {
        user = backend.addUser("ada@example.com", "secret");
        (void)run(api->login("ada@example.com", "secret", "Test Linux", std::nullopt));
        return user;
    }

    // The window on the main screen, refreshed.
    void openWindow() {
        ASSERT_TRUE(runtime->load());
        runtime->show();
        ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar") && model->restored() && !model->busy(); }))
            << shown();
    }

    void openPasses() {
        openWindow();
        click("mac-tab-passes");
        ASSERT_TRUE(waitFor([&] { return shows("plans-page") && !model->busy(); })) << shown();
        // The tab's refresh has ended and the timeline has read it.
        waitFor([] { return false; }, 50);
    }

    void openOrders() {
        openPasses();
        click("orders-link");
        ASSERT_TRUE(waitFor([&] { return shows("orders-page") && !item("orders-loading")->isVisible(); })) << shown();
    }

    void openWholesale() {
        openWindow();
        click("mac-tab-account");
        click("account-wholesale");
        ASSERT_TRUE(waitFor([&] { return shows("wholesale-page") && !shows("wholesale-loading"); })) << shown();
    }

    bool enabled(const char* objectName) const {
        const QQuickItem* found = item(objectName);
        return found && found->isEnabled();
    }

    // Every visible text under the item (for an objectName shared by rows).
    std::vector<QString> texts(const char* objectName) const {
        std::vector<QString> out;
        std::vector<QQuickItem*> pending{runtime->window()->contentItem()};
        while (!pending.empty()) {
            QQuickItem* next = pending.back();
            pending.pop_back();
            if (!next->isVisible()) continue;
            if (next->objectName() == QString::fromUtf8(objectName)) out.push_back(next->property("text").toString());
            const auto children = next->childItems();
            for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
        }
        return out;
    }
    // The texts of the named child inside the item.
    QString textIn(const char* parent, const char* child) const {
        QQuickItem* root = item(parent);
        if (!root) return {};
        std::vector<QQuickItem*> pending{root};
        while (!pending.empty()) {
            QQuickItem* next = pending.back();
            pending.pop_back();
            if (next->objectName() == QString::fromUtf8(child) && next->isVisible())
                return next->property("text").toString();
            for (QQuickItem* c : next->childItems()) pending.push_back(c);
        }
        return {};
    }

    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(runtime->window(), static_cast<Qt::Key>(key), modifiers);
    }

    void language(const char* code) {
        ASSERT_TRUE(runtime->controller().setLanguage(QString::fromUtf8(code)));
        waitFor([] { return false; }, 50);
    }

    std::size_t count(const std::string& method, const std::string& path) const { return backend.requests(method, path).size(); }

    // A page answer of the backend's list format.
    std::string pageJSON(const nlohmann::json& items, const std::optional<std::string>& next = std::nullopt) const {
        nlohmann::json page = {{"items", items}, {"server_time", tools::LocalBackend::rfc3339(backend.now())}};
        if (next) page["next_cursor"] = *next;
        return page.dump();
    }

    std::string user;
};

}  // namespace orvinta::testing
