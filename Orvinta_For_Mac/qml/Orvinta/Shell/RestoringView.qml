import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// While the stored sign-in is restored: the brand mark and a spinner, or
// "刷新" to try again after a failed restore.
Item {
    id: view

    property bool restoring: false
    signal refresh()

    objectName: "auth-restoring"

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16

        Wordmark {
            Layout.alignment: Qt.AlignHCenter
            markSize: 36 * VaskTheme.textScale
        }

        BusyIndicator {
            objectName: "auth-restoring-progress"
            Layout.alignment: Qt.AlignHCenter
            visible: view.restoring
            running: visible
        }

        VaskSecondaryButton {
            objectName: "auth-restoring-refresh"
            Layout.alignment: Qt.AlignHCenter
            visible: !view.restoring
            text: qsTr("刷新")
            onClicked: view.refresh()
        }
    }
}
