import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// One pass on a card: name, the invitation mark, status and device lines,
// and for a pass that waits to be started its start button. At the
// accessibility text sizes the button stands full width under the texts.
VaskCard {
    id: row

    required property var pass
    // Start buttons are off while any time is left or the model is busy.
    property bool startBlocked: false
    readonly property bool stacked: VaskTheme.accessibilityTextSize

    signal start()

    objectName: "plan-pass-" + pass.id
    padding: 16

    GridLayout {
        Layout.fillWidth: true
        columns: row.stacked ? 1 : 2
        columnSpacing: 12
        rowSpacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 5

            VaskText {
                objectName: "plan-pass-name"
                Layout.fillWidth: true
                text: Texts.revision >= 0 ? (Durations.passNameForDuration(row.pass.duration)) : ""
                font: VaskFont.headline
            }
            VaskText {
                objectName: "plan-pass-referral"
                visible: row.pass.referral
                Layout.fillWidth: true
                text: qsTr("邀请奖励")
                font: VaskFont.footnote
                color: VaskTheme.accent
            }
            VaskText {
                objectName: "plan-pass-status"
                Layout.fillWidth: true
                text: row.pass.status === "ready" ? qsTr("待启用")
                    : row.pass.status === "unavailable" ? qsTr("暂不可用")
                    : row.pass.status === "expired" ? qsTr("已到期") : qsTr("已失效")
                font: VaskFont.footnote
                color: VaskTheme.secondary
            }
            VaskText {
                objectName: "plan-pass-devices"
                Layout.fillWidth: true
                text: Texts.format(qsTr("最多 %d 台设备同时连接"), [row.pass.deviceLimit])
                font: VaskFont.subheadline
                color: VaskTheme.secondary
            }
        }

        VaskPrimaryButton {
            objectName: "pass-activate-" + row.pass.id
            visible: row.pass.startable
            Layout.alignment: Qt.AlignVCenter
            fullWidth: row.stacked
            minimumHeight: 44
            horizontalPadding: 12
            text: qsTr("启用套餐")
            enabled: !row.startBlocked && row.pass.canActivate
            onClicked: row.start()
        }
    }
}
