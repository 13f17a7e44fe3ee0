import QtQuick
import Orvinta.Kit

Rectangle {
    Column {
        Text { objectName: "back-text"; text: qsTr("返回") }
        Text { objectName: "remaining-text"; text: Texts.revision >= 0 ? Durations.remainingTimeText(90061.7) : "" }
        Text { objectName: "format-text"; text: Texts.format(qsTr("%d 天"), [3]) }
    }
}
