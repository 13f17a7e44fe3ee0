import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvinta.Kit

// "邀请朋友": the invitation code with copy and share, the figures, the
// invitations and the reward rules; loaded each time the page is shown.
MacDetailNavigation {
    id: page

    property var hub
    readonly property var account: hub.account
    property bool copied: false
    property bool rulesExpanded: false
    readonly property real sectionGap: 16
    readonly property real contentGap: 16
    readonly property real cardInset: 20
    readonly property real shareHeight: 44
    readonly property real codeVerticalPadding: 16
    readonly property real codeMinimumHeight: 52
    readonly property string code: account.invitationCode
    readonly property bool shareable: account.invitationURL.length > 0
    readonly property string shareText: account.shareText

    objectName: "referrals-page"
    title: qsTr("邀请朋友")
    onDismiss: hub.stack.pop()
    refresh: function () { page.account.reloadReferrals() }
    refreshLabel: qsTr("刷新邀请记录")
    refreshIdentifier: "referral-refresh"
    refreshEnabled: true

    onShareTextChanged: copied = false
    Component.onCompleted: account.loadReferrals()

    VaskForm {
        anchors.fill: parent
        sectionSpacing: page.sectionGap

        // The invitation card.
        VaskCard {
            objectName: "referral-card"
            padding: page.cardInset
            Layout.fillWidth: true

            ColumnLayout {
                Layout.fillWidth: true
                spacing: page.contentGap

                RowLayout {
                    spacing: 12
                    Layout.fillWidth: true

                    VaskIcon {
                        name: "gift"
                        color: VaskTheme.accent
                    }
                    VaskText {
                        Layout.fillWidth: true
                        text: qsTr("双方各获7天奖励")
                        font: VaskFont.title2
                        color: VaskTheme.accent
                    }
                }

                VaskText {
                    Layout.fillWidth: true
                    text: qsTr("好友首次付费成功后发放。")
                    font: VaskFont.subheadline
                    color: VaskTheme.secondary
                }

                VaskText {
                    Layout.fillWidth: true
                    text: qsTr("邀请码")
                    font: VaskFont.footnote
                    color: VaskTheme.secondary
                }

                T.AbstractButton {
                    id: copy
                    Accessible.onPressAction: if (enabled) clicked()
                    objectName: "referral-copy"
                    Layout.fillWidth: true
                    enabled: page.code.length > 0
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: page.codeVerticalPadding
                    bottomPadding: page.codeVerticalPadding
                    implicitHeight: Math.max(page.codeMinimumHeight, contentItem.implicitHeight + topPadding + bottomPadding)
                    opacity: down ? 0.65 : 1
                    Accessible.role: Accessible.Button
                    Accessible.name: page.copied ? qsTr("复制成功") : qsTr("复制邀请码")
                    Accessible.description: page.code
                    onClicked: {
                        if (page.code.length === 0) return
                        Clipboard.copyText(page.code)
                        page.copied = true
                    }

                    background: Rectangle {
                        radius: 14
                        color: Qt.rgba(VaskTheme.accent.r, VaskTheme.accent.g, VaskTheme.accent.b, 0.07)
                    }
                    contentItem: RowLayout {
                        spacing: 16

                        Text {
                            objectName: "referral-code"
                            Layout.fillWidth: true
                            text: page.code.length > 0 ? page.code : qsTr("暂无邀请码，请稍后刷新。")
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                            font: page.code.length > 0 ? VaskFont.title3MonospacedSemibold : VaskFont.subheadline
                            color: VaskTheme.primary
                        }
                        VaskIcon {
                            objectName: "referral-copy-symbol"
                            name: page.copied ? "checkmark.circle.fill" : "doc.on.doc"
                            size: VaskFont.title3.pixelSize
                            color: VaskTheme.accent
                        }
                    }
                }

                InvitationShareButton {
                    objectName: "referral-share"
                    visible: page.shareable
                    Layout.fillWidth: true
                    fullWidth: true
                    minimumHeight: page.shareHeight
                    enabled: page.code.length > 0
                    text: qsTr("分享邀请文字")
                    symbol: "square.and.arrow.up"
                    shareText: page.shareText
                    url: page.account.invitationURL
                    code: page.code
                    format: "text"
                }

                InvitationShareButton {
                    objectName: "referral-share-link"
                    visible: page.shareable
                    Layout.fillWidth: true
                    fullWidth: true
                    minimumHeight: 32
                    enabled: page.code.length > 0
                    text: qsTr("分享邀请")
                    symbol: "link"
                    secondary: true
                    shareText: page.shareText
                    url: page.account.invitationURL
                    code: page.code
                    format: "link"
                }

                RowLayout {
                    objectName: "referral-copied"
                    visible: page.copied
                    Layout.fillWidth: true
                    spacing: 6

                    VaskIcon {
                        name: "checkmark"
                        size: VaskFont.footnote.pixelSize
                        color: VaskTheme.accent
                    }
                    VaskText {
                        Layout.fillWidth: true
                        text: qsTr("复制成功")
                        font: VaskFont.footnote
                        color: VaskTheme.accent
                    }
                }
            }
        }

        // The figures.
        VaskCard {
            objectName: "referral-summary"
            visible: page.account.hasReferral
            padding: page.cardInset
            Layout.fillWidth: true

            Repeater {
                model: [qsTr("成功邀请"), qsTr("待付费"), qsTr("已获奖励")]

                ColumnLayout {
                    id: figure

                    required property string modelData
                    required property int index

                    Layout.fillWidth: true
                    Layout.topMargin: index > 0 ? 14 : 0
                    spacing: 14

                    Rectangle {
                        visible: figure.index > 0
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: VaskTheme.separator
                    }

                    Item {
                        Layout.fillWidth: true
                        implicitHeight: Math.max(label.implicitHeight, value.implicitHeight)
                        Accessible.role: Accessible.StaticText
                        Accessible.name: figure.modelData + " " + (page.account.referralFigures[figure.index] || "")

                        VaskText {
                            id: label
                            anchors.left: parent.left
                            anchors.right: value.left
                            anchors.rightMargin: 16
                            anchors.baseline: value.baseline
                            text: figure.modelData
                            font: VaskFont.subheadline
                            color: VaskTheme.secondary
                            Accessible.ignored: true
                        }
                        Text {
                            id: value
                            objectName: "referral-figure-" + figure.index
                            anchors.right: parent.right
                            text: page.account.referralFigures[figure.index] || ""
                            textFormat: Text.PlainText
                            font: VaskFont.title3Semibold
                            color: VaskTheme.primary
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }

        // The invitations.
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 12

            VaskText {
                Layout.fillWidth: true
                text: qsTr("邀请记录")
                font: VaskFont.headline
            }

            VaskCard {
                objectName: "referral-empty"
                visible: page.account.invitations.length === 0
                padding: page.cardInset
                Layout.fillWidth: true

                VaskText {
                    Layout.fillWidth: true
                    text: qsTr("暂无邀请记录")
                    font: VaskFont.subheadline
                    color: VaskTheme.secondary
                }
            }

            Repeater {
                model: page.account.invitations

                VaskCard {
                    id: invitation

                    required property var modelData

                    objectName: "referral-invitation-" + modelData.id
                    padding: page.cardInset
                    Layout.fillWidth: true

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12

                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            spacing: 6

                            Text {
                                Layout.fillWidth: true
                                text: invitation.modelData.invitee
                                textFormat: Text.PlainText
                                wrapMode: Text.WrapAnywhere
                                font: VaskFont.body
                                color: VaskTheme.primary
                            }
                            Text {
                                Layout.fillWidth: true
                                text: invitation.modelData.date
                                textFormat: Text.PlainText
                                font: VaskFont.footnote
                                color: VaskTheme.secondary
                            }
                        }

                        VaskText {
                            Layout.alignment: Qt.AlignTop
                            Layout.maximumWidth: 160
                            text: invitation.modelData.status
                            horizontalAlignment: Text.AlignRight
                            font: VaskFont.subheadline
                            color: VaskTheme.secondary
                        }
                    }
                }
            }
        }

        // The rules.
        VaskCard {
            objectName: "referral-rules-card"
            padding: 0
            Layout.fillWidth: true

            AccountEntry {
                objectName: "referral-rules"
                title: qsTr("奖励规则")
                symbol: "info.circle"
                trailingSymbol: page.rulesExpanded ? "chevron.up" : "chevron.down"
                onClicked: page.rulesExpanded = !page.rulesExpanded
            }

            VaskEntryDivider {
                visible: page.rulesExpanded
                iconSize: 24 * VaskTheme.textScale
            }

            ColumnLayout {
                objectName: "referral-rules-text"
                visible: page.rulesExpanded
                Layout.fillWidth: true
                Layout.margins: 20
                spacing: 12

                Repeater {
                    model: [qsTr("好友首次付费成功后，双方各获7天奖励。"),
                            qsTr("已有启用套餐时自动延长7天；否则发放待启用周卡。"),
                            qsTr("退款或拒付仅撤销对应奖励，不影响购买的套餐。"),
                            qsTr("已使用的奖励时长不追溯扣减。")]

                    VaskText {
                        required property string modelData
                        Layout.fillWidth: true
                        text: modelData
                        font: VaskFont.subheadline
                        color: VaskTheme.secondary
                    }
                }
            }
        }
    }
}
