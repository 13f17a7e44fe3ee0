import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// The line between entry rows, starting where the row's texts start.
Item {
    id: divider

    property real iconSize: 24

    implicitHeight: 1
    height: 1
    Layout.fillWidth: true
    Accessible.ignored: true

    Rectangle {
        x: KitMetrics.entryDividerInset(divider.iconSize, VaskTheme.textScale)
        width: Math.max(0, divider.width - x)
        height: 1
        color: VaskTheme.separator
    }
}
