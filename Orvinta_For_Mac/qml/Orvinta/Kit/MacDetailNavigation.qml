import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// A detail page: the bar with the back control, the title, an optional
// refresh control and an optional confirm button on top, the page's content
// below. Back runs `backAction` when one is set, else emits `dismiss` for the
// navigation that shows the page. Alt+Left and Ctrl+[ go back while the page
// is shown.
Item {
    id: page

    property string title
    property var backAction: null
    property string backLabel: qsTr("返回")
    property string backIdentifier: "mac-detail-back"
    property bool backEnabled: true
    property var refresh: null
    property string refreshLabel
    property string refreshIdentifier
    property bool refreshEnabled: true
    // A text button at the trailing end of the bar, such as a sheet's "完成".
    property var confirm: null
    property string confirmLabel
    property string confirmIdentifier
    // Off while another page covers this one.
    property bool shortcutsEnabled: true
    default property alias content: body.data
    readonly property alias bar: bar

    signal dismiss()

    function goBack() {
        if (!backEnabled) return
        if (typeof backAction === "function") backAction()
        else dismiss()
    }

    Rectangle {
        id: bar
        objectName: "mac-detail-bar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        implicitHeight: barRow.implicitHeight + 12
        height: implicitHeight
        color: VaskTheme.pageBackground
        z: 1

        RowLayout {
            id: barRow
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            anchors.topMargin: 12
            spacing: 12

            MacBarButton {
                objectName: page.backIdentifier
                symbol: "chevron.left"
                label: page.backLabel
                enabled: page.backEnabled
                onClicked: page.goBack()
            }

            VaskText {
                objectName: "mac-detail-title"
                Layout.fillWidth: true
                text: page.title
                textFormat: Text.PlainText
                font: VaskFont.navigationTitle
                color: VaskTheme.primary
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            MacPageRefreshButton {
                visible: typeof page.refresh === "function"
                label: page.refreshLabel
                identifier: page.refreshIdentifier
                enabled: page.refreshEnabled
                handler: page.refresh
            }

            VaskTextButton {
                objectName: page.confirmIdentifier
                visible: typeof page.confirm === "function"
                text: page.confirmLabel
                onClicked: page.confirm()
            }
        }
    }

    Item {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
    }

    Shortcut {
        sequences: ["Alt+Left", "Ctrl+["]
        enabled: page.shortcutsEnabled && page.visible && page.backEnabled
        onActivated: page.goBack()
    }
}
