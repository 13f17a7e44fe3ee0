import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// Content on a rounded card; children stack in a column (use Layout.fillWidth).
Rectangle {
    id: card

    property real padding: 16
    default property alias content: body.data

    radius: KitMetrics.cardCornerRadius
    color: VaskTheme.cardBackground
    implicitWidth: body.implicitWidth + 2 * padding
    implicitHeight: body.implicitHeight + 2 * padding
    Layout.fillWidth: true

    ColumnLayout {
        id: body
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 0
    }
}
