import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// One order: amount and status on one line when they fit (else stacked),
// then the date and the short order number.
VaskSection {
    id: card

    required property var order
    property real detailSpacing: 4

    objectName: "orders-order-" + order.id
    cardPadding: 20
    cardVerticalPadding: 12
    rowSpacing: 4

    TextMetrics { id: amountMetrics; font: amount.font; text: amount.text }
    TextMetrics { id: statusMetrics; font: status.font; text: status.text }

    GridLayout {
        id: headline
        Layout.fillWidth: true
        columns: amountMetrics.advanceWidth + 12 + statusMetrics.advanceWidth <= card.width - 2 * card.cardPadding ? 3 : 1
        columnSpacing: 0
        rowSpacing: 5

        VaskText {
            id: amount
            objectName: "orders-amount"
            Layout.fillWidth: headline.columns === 1
            text: card.order.amount
            font: VaskFont.title3Semibold
        }
        Item { visible: headline.columns === 3; Layout.fillWidth: true; Layout.minimumWidth: 12 }
        VaskText {
            id: status
            objectName: "orders-status"
            Layout.fillWidth: headline.columns === 1
            text: card.order.status === "pending" ? qsTr("待支付")
                : card.order.status === "cancelled" ? qsTr("已取消") : card.order.statusLabel
            font: VaskFont.subheadline
            color: VaskTheme.secondary
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: card.detailSpacing

        VaskText {
            objectName: "orders-date"
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            Layout.fillWidth: true
            text: card.order.date
            font: VaskFont.footnote
            color: VaskTheme.secondary
        }
        VaskText {
            objectName: "orders-number"
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            Layout.fillWidth: true
            text: Texts.format(qsTr("订单 %@"), [card.order.number])
            font: VaskFont.withDesign(VaskFont.footnote, "monospaced")
            color: VaskTheme.secondary
        }
    }
}
