import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// The line at the foot of the sign-in form that leads to the policy. The box
// is always empty: acceptance happens only on the policy page.
ColumnLayout {
    id: notice

    property var showPolicy: function () {}

    spacing: 4

    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 4
        spacing: 4

        T.Button {
            Accessible.onPressAction: if (enabled) clicked()
            objectName: "privacy-accept"
            implicitHeight: Math.max(36, content.implicitHeight)
            implicitWidth: content.implicitWidth
            Accessible.role: Accessible.CheckBox
            Accessible.name: qsTr("我同意")
            Accessible.description: qsTr("未勾选")
            onClicked: notice.showPolicy()

            contentItem: Row {
                id: content
                spacing: 8

                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 17 * VaskTheme.textScale
                    height: width
                    radius: 3
                    color: "transparent"
                    border.width: 1.5
                    border.color: VaskTheme.primary
                    Accessible.ignored: true
                }

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("我同意")
                    textFormat: Text.PlainText
                    font: VaskFont.body
                    color: VaskTheme.primary
                }
            }
            background: Item {}
        }

        T.Button {
            Accessible.onPressAction: if (enabled) clicked()
            objectName: "privacy-details"
            implicitHeight: Math.max(36, label.implicitHeight)
            implicitWidth: label.implicitWidth
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("隐私与数据使用")
            onClicked: notice.showPolicy()

            contentItem: Text {
                id: label
                text: qsTr("隐私与数据使用")
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                font: VaskFont.body
                color: VaskTheme.accent
            }
            background: Item {}
        }
    }
}
