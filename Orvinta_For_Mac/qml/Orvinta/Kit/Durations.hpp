#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace orvinta::ui {

// The duration texts for QML (singleton Durations), in the chosen language.
class Durations : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString durationText(double seconds) const;
    Q_INVOKABLE QString passNameForDuration(double seconds) const;
    // Whole seconds left (the fraction dropped, never below zero).
    Q_INVOKABLE QString remainingTimeText(double seconds) const;
};

}  // namespace orvinta::ui
