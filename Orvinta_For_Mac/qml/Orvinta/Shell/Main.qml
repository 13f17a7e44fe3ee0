import QtQuick
import QtQuick.Window
import Orvinta.Kit
import Orvinta.Browser

// The application's one window: the privacy gate around the root view. Its
// size, limits and frame are set by the program before it is shown.
Window {
    id: window

    objectName: "unified-phone-layout-v3"
    visible: false
    width: 390
    height: 800
    color: VaskTheme.pageBackground
    title: "Orvinta"

    PrivacyGate {
        anchors.fill: parent
    }

    BrowserApprovalPrompt {
        control: browserControl
    }
}
