#pragma once

class QQmlEngine;

namespace orvinta::ui {

// Makes the kit usable in the engine: installs the translator that answers
// qsTr() with the chosen language's text (once per application), the import
// path of the compiled QML modules and the desktop appearance watch.
void installKit(QQmlEngine& engine);

// Redraws every text after a language change (L10n::setSelection).
void retranslate(QQmlEngine& engine);

}  // namespace orvinta::ui
