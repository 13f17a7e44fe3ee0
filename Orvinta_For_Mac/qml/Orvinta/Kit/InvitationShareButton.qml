import QtQuick
import QtQml
import Orvinta.Kit

// Hands an invitation on by copying it: the text itself or the link alone.
// The label reads "已复制" for a moment after a copy. A symbol may stand
// before the label; `secondary` gives the look of the secondary buttons
// (accent label on a faint accent capsule).
VaskPrimaryButton {
    id: control

    property string shareText
    property url url
    property string code
    // "text" or "link"
    property string format: "text"
    property string symbol
    property bool secondary: false
    readonly property bool copied: feedback.running

    function share() {
        if (format === "link") Clipboard.copyLink(url)
        else Clipboard.copyText(shareText)
        feedback.restart()
    }

    onClicked: share()

    Binding on fill {
        when: control.secondary
        value: Qt.rgba(VaskTheme.accent.r, VaskTheme.accent.g, VaskTheme.accent.b, control.enabled ? 0.12 : 0.05)
    }

    contentItem: Item {
        objectName: "invitation-share-label"
        readonly property alias text: caption.text
        readonly property alias color: caption.color
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight

        Row {
            id: row
            anchors.centerIn: parent
            spacing: control.secondary ? 6 : 12

            VaskIcon {
                id: mark
                visible: control.symbol.length > 0
                name: control.symbol
                size: caption.font.pixelSize
                color: caption.color
                anchors.verticalCenter: parent.verticalCenter
            }
            VaskText {
                id: caption
                text: control.copied ? qsTr("已复制") : control.text
                textFormat: Text.PlainText
                font: control.secondary ? VaskFont.subheadlineMedium : VaskFont.bodySemibold
                color: !control.enabled ? VaskTheme.secondary : control.secondary ? VaskTheme.accent : "white"
                width: Math.min(implicitWidth, control.availableWidth - (mark.visible ? mark.width + row.spacing : 0))
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    Timer {
        id: feedback
        interval: 2000
    }
}
