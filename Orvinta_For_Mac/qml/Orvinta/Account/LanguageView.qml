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

                    // One choice of several: a radio button to assistive
                    // technology, checked on the chosen language. The role
                    // comes from the control's type; an Accessible.role on a
                    // plain button is replaced by the button's own.
                    T.RadioButton {
                        id: button
                        objectName: "language-option-" + option.modelData.code
                        Layout.fillWidth: true
                        leftPadding: 20
                        rightPadding: 20
                        topPadding: 16
                        bottomPadding: 16
                        implicitHeight: Math.max(24, contentItem.implicitHeight) + 32
                        // Follows the stored choice; each row is alone in its
                        // parent, so a click never unchecks another row.
                        checked: option.selected
                        opacity: down ? 0.65 : 1
                        text: option.modelData.name
                        Accessible.name: option.modelData.name
                        Accessible.checkable: true
                        // A screen reader's press or toggle chooses, as a
                        // click does (the default toggle would only flip
                        // "checked").
                        Accessible.onPressAction: choose()
                        Accessible.onToggleAction: choose()
                        onClicked: choose()

                        function choose() {
                            shell.setLanguage(option.modelData.code)
                        }

                        indicator: null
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
