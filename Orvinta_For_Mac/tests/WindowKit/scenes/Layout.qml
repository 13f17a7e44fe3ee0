import QtQuick
import Orvinta.Kit

Rectangle {
    color: VaskTheme.pageBackground

    VaskColumns {
        objectName: "columns"
        width: 300
        spacing: 16
        Rectangle { objectName: "c0"; height: 40; color: "red" }
        Rectangle { objectName: "c1"; height: 60; color: "green" }
        Rectangle { objectName: "c2"; height: 20; color: "blue" }
    }

    VaskColumns {
        objectName: "columns-unsized"
        y: 200
        spacing: 16
        Text {
            objectName: "columns-text"
            wrapMode: Text.Wrap
            text: "A text that wraps inside the columns and so grows with the lines it needs at this width."
        }
        Rectangle { objectName: "columns-hidden"; height: 50; visible: false }
        Rectangle { height: 10 }
    }

    Column {
        y: 400
        width: 380
        spacing: 8

        VaskSection {
            objectName: "section-bare"
            width: parent.width
            Text { objectName: "section-row"; text: "行" }
        }
        VaskSection {
            objectName: "section-full"
            width: parent.width
            header: "标题"
            footer: "说明"
            cardVerticalPadding: 12
            rowSpacing: 4
            Text { text: "行" }
        }
        VaskBarRow { objectName: "bar-plain"; width: parent.width; title: "账户" }
        VaskBarRow { objectName: "bar-refresh"; width: parent.width; title: "套餐"; refresh: function() {} }
    }
}
