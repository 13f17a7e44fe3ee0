import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// The column every scrolling page sets its content in: at most 430 wide,
// centred, padded 24 at the sides, 12 above and 24 below.
Item {
    id: page

    property real spacing: 0
    default property alias content: column.data

    implicitWidth: KitMetrics.pageColumnMaxWidth
    implicitHeight: column.implicitHeight + KitMetrics.pageTopPadding + KitMetrics.pageBottomPadding

    ColumnLayout {
        id: column
        objectName: "vask-page-column"
        readonly property real columnWidth: KitMetrics.pageColumnWidth(page.width)
        x: (page.width - columnWidth) / 2 + KitMetrics.pageSidePadding
        y: KitMetrics.pageTopPadding
        width: Math.max(0, columnWidth - 2 * KitMetrics.pageSidePadding)
        spacing: page.spacing
    }
}
