import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// "关于Orvinta": the mark, name and slogan, the website, the version and the
// entries to the privacy policy and the open-source notices.
MacDetailNavigation {
    id: page

    property var hub
    readonly property var account: hub.account

    objectName: "about-page"
    title: qsTr("关于Orvinta")
    onDismiss: hub.stack.pop()

    VaskForm {
        anchors.fill: parent
        sectionSpacing: 16

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 16

            Image {
                objectName: "about-mark"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 88
                Layout.preferredHeight: 88
                sourceSize: Qt.size(176, 176)
                fillMode: Image.PreserveAspectFit
                source: "qrc:/Orvinta/Kit/images/OrvintaMark.svg"
                Accessible.ignored: true
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 10

                VaskBrandName {
                    Layout.alignment: Qt.AlignHCenter
                    font: VaskFont.largeDisplay
                    Accessible.role: Accessible.Heading
                }

                VaskText {
                    objectName: "about-slogan"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: qsTr("轻快连接，自在畅游")
                    font: VaskFont.subheadline
                    color: VaskTheme.secondary
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 16
            spacing: 12

            T.AbstractButton {
                Accessible.onPressAction: if (enabled) clicked()
                objectName: "about-website"
                Layout.fillWidth: true
                leftPadding: 20
                rightPadding: 20
                topPadding: 16
                bottomPadding: 16
                implicitHeight: contentItem.implicitHeight + 32
                opacity: down ? 0.65 : 1
                Accessible.role: Accessible.Link
                Accessible.name: qsTr("官网")
                onClicked: Qt.openUrlExternally(page.account.websiteURL)

                background: Rectangle {
                    radius: 20
                    color: VaskTheme.cardBackground
                }
                contentItem: RowLayout {
                    spacing: 12

                    VaskText {
                        text: qsTr("官网")
                        font: VaskFont.body
                    }
                    Item {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 12
                    }
                    Text {
                        Layout.maximumWidth: 220
                        text: page.account.websiteHost
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        font: VaskFont.body
                        color: VaskTheme.accent
                    }
                    VaskIcon {
                        name: "arrow.up.right"
                        size: VaskFont.footnote.pixelSize
                        color: VaskTheme.accent
                    }
                }
            }

            Rectangle {
                objectName: "about-version"
                Layout.fillWidth: true
                implicitHeight: Math.max(24, versionRow.implicitHeight) + 32
                radius: 20
                color: VaskTheme.cardBackground
                Accessible.role: Accessible.StaticText
                Accessible.name: qsTr("版本") + " " + page.account.versionText

                RowLayout {
                    id: versionRow
                    anchors.fill: parent
                    anchors.leftMargin: 20
                    anchors.rightMargin: 20
                    spacing: 12

                    VaskText {
                        text: qsTr("版本")
                        font: VaskFont.body
                        Accessible.ignored: true
                    }
                    Item {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 12
                    }
                    Text {
                        objectName: "about-version-text"
                        text: page.account.versionText
                        textFormat: Text.PlainText
                        font.family: VaskFont.footnoteMonospaced.family
                        font.pixelSize: VaskFont.subheadline.pixelSize
                        color: VaskTheme.secondary
                        Accessible.ignored: true
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 0

                Repeater {
                    model: [
                        { id: "about-privacy", symbol: "hand.raised", title: qsTr("隐私与数据使用") },
                        { id: "about-licenses", symbol: "doc.text", title: qsTr("开源许可") }
                    ]

                    T.AbstractButton {
                        id: link
                        Accessible.onPressAction: if (enabled) clicked()

                        required property var modelData

                        objectName: modelData.id
                        visible: modelData.id !== "about-privacy" || page.hub.privacyPolicyPage !== null
                        Layout.fillWidth: true
                        topPadding: 4
                        bottomPadding: 4
                        implicitHeight: Math.max(44, contentItem.implicitHeight + 8)
                        opacity: down ? 0.65 : 1
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData.title
                        onClicked: {
                            if (modelData.id === "about-licenses") {
                                page.hub.push(noticesPage)
                            } else {
                                page.hub.push(page.hub.privacyPolicyPage)
                            }
                        }

                        contentItem: RowLayout {
                            spacing: 12

                            Item {
                                Layout.preferredWidth: 20
                                Layout.preferredHeight: 20
                                Accessible.ignored: true

                                VaskIcon {
                                    anchors.centerIn: parent
                                    name: link.modelData.symbol
                                    color: VaskTheme.accent
                                }
                            }
                            VaskText {
                                Layout.fillWidth: true
                                text: link.modelData.title
                                font: VaskFont.body
                                color: VaskTheme.accent
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: noticesPage
        OpenSourceNoticesView {}
    }
}
