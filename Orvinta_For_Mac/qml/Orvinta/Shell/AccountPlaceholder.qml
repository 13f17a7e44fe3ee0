import QtQuick
import QtQuick.Layouts
import Orvinta.Kit
import Orvinta.Passes

// Stands where the account tab goes until it is part of the window.
Item {
    id: page

    property var model: null

    objectName: "placeholder-account"
    Accessible.role: Accessible.Pane
    Accessible.name: qsTr("账户")

    Text {
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 398)
        text: qsTr("账户")
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font: VaskFont.title2
        color: VaskTheme.primary
    }

    // The account page's entry to the wholesale terms.
    VaskTextButton {
        objectName: "account-wholesale"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        text: qsTr("批发零售")
        onClicked: page.wholesaleShown = true
    }

    property bool wholesaleShown: false

    Loader {
        anchors.fill: parent
        active: page.wholesaleShown
        sourceComponent: WholesaleView {
            model: page.model
            onDismiss: page.wholesaleShown = false
        }
    }
}
