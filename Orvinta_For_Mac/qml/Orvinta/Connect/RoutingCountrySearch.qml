import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit
import Orvinta.Connect

// Every country of the directory, searched by code or name; a choice closes
// the page.
MacDetailNavigation {
    id: page

    required property var settings
    property string search: ""

    objectName: "routing-country-search"
    title: qsTr("直连地区")
    shortcutsEnabled: StackView.status === StackView.Active

    Rectangle {
        anchors.fill: parent
        color: VaskTheme.pageBackground
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        VaskTextField {
            objectName: "routing-search"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 8
            placeholderText: qsTr("搜索国家或地区")
            onTextChanged: page.search = text
        }

        ListView {
            id: list
            objectName: "routing-search-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: (page.settings.visibleRows, page.settings.searchRows(page.search))
            ScrollBar.vertical: ScrollBar {}

            delegate: T.Button {
                id: row
                Accessible.onPressAction: if (enabled) clicked()
                required property var modelData
                objectName: "routing-search-" + modelData.code
                width: ListView.view.width
                implicitHeight: line.implicitHeight + 20
                Accessible.name: modelData.name
                onClicked: {
                    page.settings.chooseCountry(modelData.code)
                    page.dismiss()
                }
                background: Rectangle {
                    color: row.down ? Qt.rgba(VaskTheme.primary.r, VaskTheme.primary.g, VaskTheme.primary.b, 0.05)
                                    : "transparent"
                }
                contentItem: Item {
                    RowLayout {
                        id: line
                        x: 24
                        y: 10
                        width: row.width - 48
                        VaskText {
                            Layout.fillWidth: true
                            text: row.modelData.name
                        }
                        VaskIcon {
                            visible: row.modelData.checked
                            name: "checkmark"
                            color: VaskTheme.accent
                        }
                    }
                }
            }
        }
    }
}
