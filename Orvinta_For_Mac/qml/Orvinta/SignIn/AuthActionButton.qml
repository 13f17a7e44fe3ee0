import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// One of the sign-in form's two action buttons: a filled green capsule when
// it is the mode's own action, an outlined one when it switches the mode.
T.Button {
    id: control
    Accessible.onPressAction: if (enabled) clicked()

    property bool primary: false

    // Both buttons share the row evenly whatever their labels.
    Layout.fillWidth: true
    Layout.preferredWidth: 1
    Layout.fillHeight: true
    Layout.minimumHeight: 50
    horizontalPadding: 10
    verticalPadding: 12
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: Math.max(50, contentItem.implicitHeight + topPadding + bottomPadding)
    opacity: down ? 0.8 : 1
    focusPolicy: Qt.StrongFocus
    containmentMask: QtObject {
        function contains(point: point): bool { return capsule.hits(point) }
    }

    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: VaskText {
        text: control.text
        font: VaskFont.bodySemibold
        color: !control.enabled ? VaskTheme.secondary : control.primary ? "white" : VaskTheme.accent
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Capsule {
        id: capsule
        color: !control.primary ? "transparent"
             : control.enabled ? Qt.rgba(0.12, 0.38, 0.25, 1)
             : Qt.rgba(VaskTheme.primary.r, VaskTheme.primary.g, VaskTheme.primary.b, VaskTheme.primary.a * 0.08)
        border.width: control.primary ? 0 : 1
        border.color: Qt.rgba(VaskTheme.accent.r, VaskTheme.accent.g, VaskTheme.accent.b, control.enabled ? 1 : 0.35)
    }
}
