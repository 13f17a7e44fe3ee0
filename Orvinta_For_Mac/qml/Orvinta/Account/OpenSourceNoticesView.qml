import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// "开源许可": the licence and notice texts of the components the program
// uses, one collapsed group per notice file that could be read.
MacDetailNavigation {
    id: page

    property var hub
    readonly property var notices: hub.account.notices()

    objectName: "licenses-page"
    title: qsTr("开源许可")
    onDismiss: hub.stack.pop()

    VaskForm {
        anchors.fill: parent
        color: "transparent"

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 16

            VaskText {
                objectName: "licenses-intro"
                Layout.fillWidth: true
                text: qsTr("Orvinta 使用的第三方组件保留其原有许可证和署名。")
                font: VaskFont.body
            }

            Repeater {
                model: page.notices

                ColumnLayout {
                    id: group

                    required property var modelData
                    property bool open: false

                    Layout.fillWidth: true
                    spacing: 8

                    T.AbstractButton {
                        id: header
                        Accessible.onPressAction: if (enabled) clicked()
                        objectName: "license-" + group.modelData.name
                        Layout.fillWidth: true
                        implicitHeight: Math.max(44, contentItem.implicitHeight)
                        opacity: down ? 0.65 : 1
                        Accessible.role: Accessible.Button
                        Accessible.name: group.modelData.name
                        Accessible.description: group.open ? qsTr("已展开") : qsTr("已收起")
                        onClicked: group.open = !group.open

                        contentItem: RowLayout {
                            spacing: 8

                            VaskIcon {
                                name: group.open ? "chevron.down" : "chevron.right"
                                size: VaskFont.footnote.pixelSize
                                color: VaskTheme.secondary
                            }
                            Text {
                                Layout.fillWidth: true
                                text: group.modelData.name
                                textFormat: Text.PlainText
                                font: VaskFont.body
                                color: VaskTheme.primary
                                wrapMode: Text.WrapAnywhere
                            }
                        }
                    }

                    // Built only while open: some texts are long.
                    Loader {
                        Layout.fillWidth: true
                        active: group.open
                        visible: active

                        sourceComponent: TextEdit {
                            objectName: "license-text-" + group.modelData.name
                            text: group.modelData.text
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            font: VaskFont.body
                            color: VaskTheme.primary
                            selectionColor: Qt.rgba(VaskTheme.accent.r, VaskTheme.accent.g, VaskTheme.accent.b, 0.3)
                        }
                    }
                }
            }
        }
    }
}
