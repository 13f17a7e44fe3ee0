import QtQuick
import Orvinta.Kit

// The product name with the platform line beside it, read as one element.
Row {
    id: brand

    property font font: VaskFont.display
    property color color: VaskTheme.accent

    spacing: 6
    Accessible.role: Accessible.StaticText
    Accessible.name: name.text + " " + platform.text

    Text {
        id: name
        text: qsTr("Orvinta")
        textFormat: Text.PlainText
        font: brand.font
        color: brand.color
        Accessible.ignored: true
    }

    Text {
        id: platform
        objectName: "brand-for-mac"
        text: qsTr("for Linux")
        textFormat: Text.PlainText
        font: VaskFont.footnote
        color: brand.color
        anchors.baseline: name.baseline
        Accessible.ignored: true
    }
}
