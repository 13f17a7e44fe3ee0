import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// The running pass: its name (or "当前套餐" when the pass is not in the
// list), "使用中", the time left as a clock and the entitlement's device limit.
VaskCard {
    id: card

    property bool hasPass: false
    property real duration: 0
    property real seconds: 0
    property real deviceLimit: 0

    objectName: "plans-current-pass"
    padding: 16
    Accessible.role: Accessible.Grouping
    Accessible.name: name.text + " " + status.text + " " + remainingLabel.text + " " + clock.text

    TextMetrics { id: nameMetrics; font: name.font; text: name.text }
    TextMetrics { id: remainingMetrics; font: remainingLabel.font; text: remainingLabel.text }

    // Name and status on one line when they fit, else one under the other.
    GridLayout {
        Layout.fillWidth: true
        columns: nameMetrics.advanceWidth + 12 + status.implicitWidth <= card.width - 2 * card.padding ? 3 : 1
        columnSpacing: 0
        rowSpacing: 5

        VaskText {
            id: name
            objectName: "current-pass-name"
            Layout.fillWidth: parent.columns === 1
            text: Texts.revision >= 0 ? (card.hasPass ? Durations.passNameForDuration(card.duration) : qsTr("当前套餐")) : ""
            font: VaskFont.headline
        }
        Item { visible: parent.columns === 3; Layout.fillWidth: true; Layout.minimumWidth: 12 }
        Row {
            id: status
            objectName: "current-pass-status"
            spacing: 4
            readonly property alias text: statusText.text
            VaskIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "clock"
                size: VaskFont.footnote.pixelSize + 2
                color: VaskTheme.accent
            }
            VaskText {
                id: statusText
                text: qsTr("使用中")
                font: VaskFont.footnote
                color: VaskTheme.accent
                wrapMode: Text.NoWrap
            }
        }
    }

    Item { implicitHeight: 5 }

    GridLayout {
        Layout.fillWidth: true
        columns: remainingMetrics.advanceWidth + 12 + clock.implicitWidth <= card.width - 2 * card.padding ? 3 : 1
        columnSpacing: 0
        rowSpacing: 5

        VaskText {
            id: remainingLabel
            text: qsTr("剩余时长")
            font: VaskFont.subheadline
            color: VaskTheme.secondary
        }
        Item { visible: parent.columns === 3; Layout.fillWidth: true; Layout.minimumWidth: 12 }
        VaskText {
            id: clock
            objectName: "current-pass-remaining"
            text: Texts.revision >= 0 ? (Durations.remainingTimeText(card.seconds)) : ""
            font: VaskFont.withMonospacedDigits(VaskFont.subheadline)
            color: VaskTheme.accent
            wrapMode: Text.NoWrap
        }
    }

    Item { implicitHeight: 5 }

    VaskText {
        objectName: "current-pass-device-limit"
        Layout.fillWidth: true
        text: Texts.format(qsTr("最多 %d 台设备同时连接"), [card.deviceLimit])
        font: VaskFont.subheadline
        color: VaskTheme.secondary
    }
}
