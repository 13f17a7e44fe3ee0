import QtQuick
import QtQuick.Templates as T
import Orvinta.Kit

// An accent text without a bezel; the default button of forms.
T.Button {
    id: control

    readonly property real offeredWidth: parent ? parent.width : implicitWidth

    padding: 0
    width: Math.min(implicitWidth, offeredWidth)
    implicitWidth: contentItem.implicitWidth
    implicitHeight: Math.max(44, contentItem.implicitHeight)
    opacity: down ? 0.65 : 1
    focusPolicy: Qt.StrongFocus

    Accessible.role: Accessible.Button
    Accessible.name: text
    // The templates buttons take no press from assistive technology by
    // themselves: it acts as a click does.
    Accessible.onPressAction: if (control.enabled) control.clicked()

    contentItem: VaskText {
        text: control.text
        textFormat: Text.PlainText
        font: VaskFont.subheadlineMedium
        color: control.enabled ? VaskTheme.accent : VaskTheme.secondary
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }

    background: Item {}
}
