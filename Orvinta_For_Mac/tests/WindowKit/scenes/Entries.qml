import QtQuick
import Orvinta.Kit

Rectangle {
    color: VaskTheme.cardBackground

    Column {
        x: 0
        width: 360
        spacing: 10

        VaskEntryLabel {
            objectName: "entry-plain"
            width: parent.width
            title: "服务器"
            detail: ""
            detailIdentifier: "entry-plain-detail"
            VaskIcon { name: "server.rack" }
        }
        VaskEntryLabel {
            objectName: "entry-detail"
            width: parent.width
            title: "服务器"
            detail: "自有服务器"
            detailIdentifier: "entry-detail-line"
            trailingSymbol: "chevron.right"
            VaskIcon { name: "server.rack" }
        }
        VaskEntryLabel {
            objectName: "entry-long"
            width: parent.width
            title: "A title long enough to need several lines in the row of a narrow window"
            trailingSymbol: "chevron.right"
            VaskIcon { name: "clock" }
        }
        VaskEntryLabel {
            objectName: "entry-no-trailing"
            width: parent.width
            title: "A title long enough to need several lines in the row of a narrow window"
            VaskIcon { name: "clock" }
        }
        VaskEntryDivider { objectName: "divider"; width: parent.width; iconSize: 24 }
    }
}
