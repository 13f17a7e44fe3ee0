import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// A scrolling page of sections in the page column.
Rectangle {
    id: form

    property real sectionSpacing: 16
    default property alias content: column.content

    color: VaskTheme.pageBackground

    Flickable {
        id: flick
        objectName: "vask-form-scroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        VaskPageColumn {
            id: column
            width: flick.width
            spacing: form.sectionSpacing
        }
    }
}
