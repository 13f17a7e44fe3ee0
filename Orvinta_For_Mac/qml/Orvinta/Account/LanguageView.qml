import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// "语言设置": nine languages; a choice applies at once, without a restart.
MacDetailNavigation {
    id: page

    property var hub
    readonly property var account: hub.account

    objectName: "language-page"
    title: qsTr("语言设置")
    onDismiss: hub.stack.pop()

    VaskForm {
        anchors.fill: parent

        VaskCard {
            objectName: "language-card"
            padding: 0
            Layout.fillWidth: true

            Repeater {
                model: page.account.languages

                ColumnLayout {
                    id: option

                    required property var modelData
                    required property int index
                    readonly property bool selected: page.account.selectedLanguage === modelData.code

                    Layout.fillWidth: true
                    spacing: 0

                    Rectangle {
                        visible: option.index > 0
                        Layout.fillWidth: true
                        Layout.leftMargin: 20
                        implicitHeight: 1
                        color: VaskTheme.separator
                    }

                    T.AbstractButton {
                        id: button
                        objectName: "language-option-" + option.modelData.code
                        Layout.fillWidth: true
                        leftPadding: 20
                        rightPadding: 20
                        topPadding: 16
                        bottomPadding: 16
                        implicitHeight: Math.max(24, contentItem.implicitHeight) + 32
                        checkable: false
                        checked: option.selected
                        opacity: down ? 0.65 : 1
                        Accessible.role: Accessible.RadioButton
                        Accessible.name: option.modelData.name
                        Accessible.checked: option.selected
                        onClicked: shell.setLanguage(option.modelData.code)

                        contentItem: RowLayout {
                            spacing: 12

                            Text {
                                Layout.fillWidth: true
                                text: option.modelData.name
                                textFormat: Text.PlainText
                                font: VaskFont.body
                                color: VaskTheme.primary
                            }
                            VaskIcon {
                                objectName: "language-check-" + option.modelData.code
                                name: "checkmark"
                                color: VaskTheme.accent
                                opacity: option.selected ? 1 : 0
                            }
                        }
                    }
                }
            }
        }

        VaskText {
            objectName: "language-note"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            text: qsTr("选择后立即生效，无需重新启动。")
            font: VaskFont.note
            color: VaskTheme.secondary
        }
    }
}
