/*
 * Opens a kit scene in a window for a test and supplies the lookups, clicks and waiting the tests
 * share. Load errors and missing items are reported as test failures, and the window lives as long
 * as its Scene.
 */
#include "KitTestSupport.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlEngine>
#include <QTest>

#include "KitSetup.hpp"
#include "platform/PreferredLanguages.hpp"

namespace orvinta::ui::testing {

Scene::Scene(const QString& name, QSize size) : view_(std::make_unique<QQuickView>()) {
    // The kit has to be installed in the engine before setSource, which loads the scene and
    // resolves its imports.
    installKit(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(size);
    view_->setSource(QUrl::fromLocalFile(QStringLiteral(ORVINTA_KIT_SCENES "/") + name + QStringLiteral(".qml")));
    for (const auto& error : view_->errors()) ADD_FAILURE() << error.toString().toStdString();
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    settle();
}

QQuickItem* Scene::find(const QString& objectName) const {
    // There is no root when the scene failed to load. The root's own name is tested separately
    // because findChild looks at descendants only.
    if (root() == nullptr) return nullptr;
    if (root()->objectName() == objectName) return root();
    return root()->findChild<QQuickItem*>(objectName);
}

QQuickItem* Scene::item(const QString& objectName) const {
    QQuickItem* found = find(objectName);
    if (found == nullptr) ADD_FAILURE() << "no item " << objectName.toStdString();
    return found;
}

void Scene::click(QQuickItem* item) {
    if (item == nullptr) return;
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
}

void Scene::settle() {
    // Handling events can cause new layout work, so one pass may not be enough; three passes and a
    // short wait let it run out.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        if (root() != nullptr) root()->polish();
        QCoreApplication::processEvents();
    }
    QTest::qWait(10);
}

void preferLanguage(const std::string& language) {
    platform::preferredlanguages::setForTesting(std::vector<std::string>{language});
}

}  // namespace orvinta::ui::testing
