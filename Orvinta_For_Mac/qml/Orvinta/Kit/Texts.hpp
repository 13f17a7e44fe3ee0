#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace orvinta::ui {

// QML's bridge to the string tables. Fixed texts are written qsTr("<source>");
// formats go through format() on the already looked-up text.
class Texts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Counts language changes; a binding over a text made in C++ (durations)
    // reads it to redraw after a change.
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

public:
    explicit Texts(QObject* parent = nullptr);

    int revision() const;

    // "%@" takes the next argument as text, "%d" as a whole number in the
    // chosen language's digits; see L10n::format.
    Q_INVOKABLE QString format(const QString& lookedUp, const QVariantList& arguments) const;
    // The chosen language's text of a source that is not a literal of the QML.
    Q_INVOKABLE QString text(const QString& source) const;

    // Called by retranslate(): every instance tells its bindings.
    static void languageChanged();

signals:
    void revisionChanged();
};

}  // namespace orvinta::ui
