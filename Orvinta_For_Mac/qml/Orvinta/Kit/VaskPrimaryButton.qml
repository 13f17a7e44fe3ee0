import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// The main action of a screen or sheet: white label on an accent capsule.
T.Button {
    id: control

    property bool fullWidth: false
    property real minimumHeight: 44
    // The capsule's colour.
    property color fill: enabled ? VaskTheme.accentFill
                                 : Qt.rgba(VaskTheme.primary.r, VaskTheme.primary.g, VaskTheme.primary.b,
                                           VaskTheme.primary.a * 0.08)

    readonly property real offeredWidth: parent ? parent.width : implicitWidth

    horizontalPadding: 16
    topPadding: 10
    bottomPadding: 10
    width: fullWidth ? offeredWidth : Math.min(implicitWidth, offeredWidth)
    Layout.fillWidth: fullWidth
    Layout.maximumWidth: fullWidth ? Infinity : implicitWidth
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: Math.max(minimumHeight, contentItem.implicitHeight + topPadding + bottomPadding)
    opacity: down ? 0.8 : 1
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
        font: VaskFont.bodySemibold
        color: control.enabled ? "white" : VaskTheme.secondary
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Capsule {
        id: capsule
        color: control.fill
    }
}
