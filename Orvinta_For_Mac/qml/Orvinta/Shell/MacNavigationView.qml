import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// The signed-in main screen: the selected tab's content above a bar with one
// button per tab. Pressing a button (or Ctrl with its digit) reports the tab;
// the root view holds the selection.
Item {
    id: navigation

    property string selection: "connect"
    default property alias content: page.data
    signal select(string tab)

    readonly property var titles: ({
        "connect": qsTr("连接"),
        "passes": qsTr("套餐"),
        "account": qsTr("账户")
    })

    Rectangle {
        anchors.fill: parent
        color: VaskTheme.pageBackground
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            id: page
            objectName: "mac-tab-content"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: VaskTheme.separator
        }

        Rectangle {
            objectName: "mac-tab-bar"
            Layout.fillWidth: true
            implicitHeight: buttons.implicitHeight
            color: VaskTheme.cardBackground

            RowLayout {
                id: buttons
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 0

                Repeater {
                    model: shell.tabs

                    T.Button {
                        id: button
                        Accessible.onPressAction: if (enabled) clicked()

                        required property var modelData
                        readonly property bool selected: navigation.selection === modelData.name
                        readonly property color tint: selected ? VaskTheme.accent : VaskTheme.secondary

                        objectName: modelData.identifier
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        implicitHeight: Math.max(56, label.implicitHeight + 12)
                        focusPolicy: Qt.NoFocus
                        Accessible.role: Accessible.PageTab
                        Accessible.name: navigation.titles[modelData.name]
                        Accessible.selectable: true
                        Accessible.selected: selected
                        onClicked: navigation.select(modelData.name)

                        contentItem: Item {
                            ColumnLayout {
                                id: label
                                anchors.centerIn: parent
                                spacing: 4

                                VaskIcon {
                                    Layout.alignment: Qt.AlignHCenter
                                    name: button.modelData.symbol
                                    color: button.tint
                                }

                                Text {
                                    Layout.alignment: Qt.AlignHCenter
                                    text: navigation.titles[button.modelData.name]
                                    textFormat: Text.PlainText
                                    font: VaskFont.footnote
                                    color: button.tint
                                }
                            }
                        }
                        background: Item {}

                        Shortcut {
                            sequence: button.modelData.shortcut
                            context: Qt.WindowShortcut
                            onActivated: navigation.select(button.modelData.name)
                        }
                    }
                }
            }
        }
    }
}
