/*
 * Connects the kit to a QML engine and refreshes its texts after a language change. Both the
 * translator and the image provider are looked up before being added.
 */
#include "KitSetup.hpp"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QTranslator>
#include <QtQml/qqmlextensionplugin.h>

#include "Appearance.hpp"
#include "Icons.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "Texts.hpp"

Q_IMPORT_QML_PLUGIN(Orvinta_KitPlugin)

namespace orvinta::ui {
namespace {

// Every qsTr() source is the simplified-Chinese text and the key of the
// string tables; the context is not used.
class L10nTranslator final : public QTranslator {
public:
    using QTranslator::QTranslator;

    QString translate(const char*, const char* sourceText, const char*, int) const override {
        if (sourceText == nullptr) return {};
        return QString::fromStdString(L10n::text(sourceText));
    }

    // No translation file is loaded, so the base class would report this translator as empty.
    bool isEmpty() const override { return false; }
};

}  // namespace

void installKit(QQmlEngine& engine) {
    if (auto* application = QCoreApplication::instance()) {
        if (application->findChild<L10nTranslator*>(QString(), Qt::FindDirectChildrenOnly) == nullptr) {
            // The application is the parent and so owns the translator.
            auto* translator = new L10nTranslator(application);
            QCoreApplication::installTranslator(translator);
        }
    }
    engine.addImportPath(QStringLiteral("qrc:/"));
    if (engine.imageProvider(QStringLiteral("vaskicon")) == nullptr) {
        // The engine takes ownership. The name must match the one in the URLs of Icons::source().
        engine.addImageProvider(QStringLiteral("vaskicon"), new IconImageProvider);
    }
    Appearance::shared().watchDesktop();
}

void retranslate(QQmlEngine& engine) {
    // Engine retranslation refreshes qsTr() bindings; texts made in C++ follow the revision
    // counter instead.
    Texts::languageChanged();
    engine.retranslate();
}

}  // namespace orvinta::ui
