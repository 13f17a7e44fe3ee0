import QtQuick
import Orvinta.Kit

// The brand mark: the round mark image and the brand name.
Row {
    id: wordmark

    property real markSize: 36 * VaskTheme.textScale

    spacing: 10

    Image {
        anchors.verticalCenter: parent.verticalCenter
        width: wordmark.markSize
        height: wordmark.markSize
        sourceSize: Qt.size(width * 2, height * 2)
        source: "images/OrvintaMark.svg"
        fillMode: Image.PreserveAspectFit
        Accessible.ignored: true
    }

    VaskBrandName {
        anchors.verticalCenter: parent.verticalCenter
        font: VaskFont.display
        color: VaskTheme.accent
    }
}
