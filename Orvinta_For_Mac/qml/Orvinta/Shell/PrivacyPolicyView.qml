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

    contentItem: MacDetailNavigation {
        title: qsTr("隐私与数据使用")
        shortcutsEnabled: sheet.visible
        onDismiss: sheet.close()

        Flickable {
            id: scroll

            anchors.fill: parent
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
