import QtQuick
import QtQuick.Templates as T
import Orvinta.Kit

// A plain field on a soft rounded tile. `password` hides the text and turns
// prediction off; `outlined` draws the accent focus outline over it.
T.TextField {
    id: control

    property bool password: false
    property bool outlined: false

    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    implicitWidth: Math.max(contentWidth + leftPadding + rightPadding, 120)
    implicitHeight: Math.max(44, contentHeight + topPadding + bottomPadding)
    font: VaskFont.body
    color: VaskTheme.primary
    placeholderTextColor: VaskTheme.tertiary
    selectionColor: Qt.rgba(VaskTheme.accent.r, VaskTheme.accent.g, VaskTheme.accent.b, 0.3)
    selectedTextColor: VaskTheme.primary
    verticalAlignment: TextInput.AlignVCenter
    selectByMouse: true
    echoMode: password ? TextInput.Password : TextInput.Normal
    inputMethodHints: password ? (Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                                  | Qt.ImhNoAutoUppercase)
                               : Qt.ImhNone

    Accessible.role: Accessible.EditableText
    Accessible.passwordEdit: password

    Text {
        objectName: "vask-field-placeholder"
        x: control.leftPadding
        y: control.topPadding
        width: Math.max(0, control.width - control.leftPadding - control.rightPadding)
        height: Math.max(0, control.height - control.topPadding - control.bottomPadding)
        text: control.placeholderText
        textFormat: Text.PlainText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        visible: control.length === 0 && control.preeditText.length === 0
    }

    background: Rectangle {
        radius: 10
        color: Qt.rgba(VaskTheme.pageBackground.r, VaskTheme.pageBackground.g, VaskTheme.pageBackground.b, 0.55)
        border.width: 1
        border.color: Qt.rgba(VaskTheme.primary.r, VaskTheme.primary.g, VaskTheme.primary.b,
                              VaskTheme.primary.a * 0.08)

        Rectangle {
            objectName: "vask-field-outline"
            anchors.fill: parent
            radius: 10
            color: "transparent"
            border.width: 1.5
            border.color: VaskTheme.accent
            visible: control.outlined
        }
    }
}
