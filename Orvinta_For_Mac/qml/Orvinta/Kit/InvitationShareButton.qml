import QtQuick
import QtQml
import Orvinta.Kit

// Hands an invitation on by copying it: the text itself or the link alone.
// The label reads "已复制" for a moment after a copy.
VaskPrimaryButton {
    id: control

    property string shareText
    property url url
    property string code
    // "text" or "link"
    property string format: "text"
    readonly property bool copied: feedback.running

    function share() {
        if (format === "link") Clipboard.copyLink(url)
        else Clipboard.copyText(shareText)
        feedback.restart()
    }

    onClicked: share()

    contentItem: VaskText {
        objectName: "invitation-share-label"
        text: control.copied ? qsTr("已复制") : control.text
        textFormat: Text.PlainText
        font: VaskFont.bodySemibold
        color: control.enabled ? "white" : VaskTheme.secondary
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    Timer {
        id: feedback
        interval: 2000
    }
}
