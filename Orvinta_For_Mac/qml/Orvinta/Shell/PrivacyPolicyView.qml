import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// The policy page. With an accept action (while acceptance is asked for) it
// ends with "同意并继续"; without one it is read-only. Back dismisses the page.
MacDetailNavigation {
    id: page

    property var acceptAction: null

    objectName: "privacy-policy-page"
    title: qsTr("隐私与数据使用")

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
                visible: typeof page.acceptAction === "function"
                text: qsTr("同意并继续")
                onClicked: page.acceptAction()
            }

            Item { implicitHeight: 16 }
        }
    }
}
