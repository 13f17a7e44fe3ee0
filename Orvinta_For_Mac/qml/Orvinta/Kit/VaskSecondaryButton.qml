import QtQuick
import QtQuick.Templates as T
import Orvinta.Kit

// A small action: accent label on a faint accent capsule.
T.Button {
    id: control

    readonly property real offeredWidth: parent ? parent.width : implicitWidth

    horizontalPadding: 12
    topPadding: 6
    bottomPadding: 6
    width: Math.min(implicitWidth, offeredWidth)
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: Math.max(32, contentItem.implicitHeight + topPadding + bottomPadding)
    opacity: down ? 0.65 : 1
    focusPolicy: Qt.StrongFocus
    containmentMask: QtObject {
        function contains(point: point): bool { return capsule.hits(point) }
    }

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
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Capsule {
        id: capsule
        color: Qt.rgba(VaskTheme.accent.r, VaskTheme.accent.g, VaskTheme.accent.b, control.enabled ? 0.12 : 0.05)
    }
}
