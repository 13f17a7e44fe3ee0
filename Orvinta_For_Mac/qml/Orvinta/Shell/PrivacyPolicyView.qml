import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// The policy page as a sheet over the window. With an accept action (while
// acceptance is asked for) it ends with "同意并继续"; without one it is read-only.
Popup {
    id: sheet

    property var acceptAction: null

    objectName: "privacy-policy"
    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 390
    height: parent ? parent.height : 800
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape

    background: Rectangle {
        color: VaskTheme.pageBackground
    }

    contentItem: ColumnLayout {
        spacing: 0

        // The detail bar: back closes the page.
        Item {
            Layout.fillWidth: true
            implicitHeight: 52

            VaskTextButton {
                objectName: "mac-detail-back"
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("返回")
                onClicked: sheet.close()
            }

            Text {
                anchors.centerIn: parent
                text: qsTr("隐私与数据使用")
                textFormat: Text.PlainText
                font: VaskFont.navigationTitle
                color: VaskTheme.primary
            }

            Shortcut {
                sequences: ["Alt+Left", "Ctrl+["]
                enabled: sheet.visible
                onActivated: sheet.close()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: VaskTheme.separator
        }

        Flickable {
            id: scroll

            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: column.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column

                width: Math.min(scroll.width - 32, 398)
                x: (scroll.width - width) / 2
                spacing: 16

                Item { implicitHeight: 4 }

                PrivacyPolicyContent {
                    Layout.fillWidth: true
                }

                VaskPrimaryButton {
                    objectName: "privacy-confirm"
                    Layout.fillWidth: true
                    fullWidth: true
                    minimumHeight: 44
                    visible: sheet.acceptAction !== null
                    text: qsTr("同意并继续")
                    onClicked: sheet.acceptAction()
                }

                Item { implicitHeight: 16 }
            }
        }
    }
}
