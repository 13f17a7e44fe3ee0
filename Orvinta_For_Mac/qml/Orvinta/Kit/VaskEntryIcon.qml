import QtQuick
import Orvinta.Kit

// The icon tile of entry rows: the glyph centred on a faint rounded square.
Item {
    id: tile

    property real size: 24 * VaskTheme.textScale
    property real glyphSize: 20 * VaskTheme.textScale
    default property alias content: glyph.data

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    Accessible.ignored: true

    Rectangle {
        objectName: "vask-entry-tile"
        anchors.fill: parent
        radius: KitMetrics.entryIconCornerRadius(tile.size)
        color: Qt.rgba(VaskTheme.primary.r, VaskTheme.primary.g, VaskTheme.primary.b, VaskTheme.primary.a * 0.05)
    }

    Item {
        id: glyph
        objectName: "vask-entry-glyph"
        anchors.centerIn: parent
        width: tile.glyphSize
        height: tile.glyphSize
    }
}
