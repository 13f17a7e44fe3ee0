#pragma once

#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <memory>
#include <string>

namespace orvinta::ui::testing {

// A window showing one test scene of real kit QML (scenes/<name>.qml).
class Scene {
public:
    explicit Scene(const QString& name, QSize size = QSize(420, 900));

    QQuickView& view() { return *view_; }
    QQuickItem* root() const { return view_->rootObject(); }
    // The item with this objectName; fails the test when there is none.
    QQuickItem* item(const QString& objectName) const;
    QQuickItem* find(const QString& objectName) const;
    // Clicks the item's centre through the window.
    void click(QQuickItem* item);
    void settle();

private:
    std::unique_ptr<QQuickView> view_;
};

// The kit's text for a source, in the language of the tests.
void preferLanguage(const std::string& language);

}  // namespace orvinta::ui::testing
