/*
 * Looks up and formats texts for QML and tells it when the language changes. languageChanged()
 * raises a shared counter and fires one shared notifier, which every Texts instance relays as its
 * own revisionChanged().
 */
#include "Texts.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::ui {
namespace {

std::atomic<int> languageRevision{0};

class Notifier : public QObject {
    Q_OBJECT
signals:
    void changed();
};

// languageChanged() is static and has no instance to emit from, so this one object stands between
// it and however many Texts exist.
Notifier& notifier() {
    static Notifier* shared = new Notifier;  // lives as long as the program
    return *shared;
}

L10n::FormatArgument argumentOf(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
            return static_cast<std::int64_t>(value.toLongLong());
        case QMetaType::Double:
        case QMetaType::Float: {
            // QML numbers are doubles; a whole number is an integer argument.
            const double number = value.toDouble();
            // 3.0 becomes the integer 3, while 2.5, NaN and infinity go on as text. The bound lies
            // below 2^53, up to which a double holds every whole number exactly, and keeps the
            // cast within 64 bits.
            if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e15) {
                return static_cast<std::int64_t>(number);
            }
            return value.toString().toStdString();
        }
        default:
            return value.toString().toStdString();
    }
}

}  // namespace

Texts::Texts(QObject* parent) : QObject(parent) {
    connect(&notifier(), &Notifier::changed, this, &Texts::revisionChanged);
}

int Texts::revision() const { return languageRevision.load(); }

QString Texts::format(const QString& lookedUp, const QVariantList& arguments) const {
    std::vector<L10n::FormatArgument> converted;
    converted.reserve(static_cast<std::size_t>(arguments.size()));
    for (const auto& value : arguments) converted.push_back(argumentOf(value));
    return QString::fromStdString(L10n::formatLookedUp(lookedUp.toStdString(), converted));
}

QString Texts::text(const QString& source) const { return QString::fromStdString(L10n::text(source.toStdString())); }

void Texts::languageChanged() {
    // The counter rises before the signal, so a binding that runs again reads the new number.
    ++languageRevision;
    emit notifier().changed();
}

}  // namespace orvinta::ui

#include "Texts.moc"
