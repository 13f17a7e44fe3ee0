import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// Every kit piece on one page, for the screenshots.
Rectangle {
    color: VaskTheme.pageBackground

    RowLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 24

        ColumnLayout {
            Layout.preferredWidth: 400
            Layout.alignment: Qt.AlignTop
            spacing: 12

            Wordmark {}
            VaskBrandName { font: VaskFont.largeDisplay }
            VaskBarRow { Layout.fillWidth: true; title: "套餐"; refresh: function() {} }
            VaskPrimaryButton { text: "连接"; fullWidth: true }
            VaskPrimaryButton { text: "不可用"; enabled: false }
            VaskPrimaryButton {
                fullWidth: true
                text: "A label far too long for one line of the button wraps onto a second line"
            }
            RowLayout {
                spacing: 8
                VaskSecondaryButton { text: "刷新" }
                VaskSecondaryButton { text: "停用"; enabled: false }
                VaskTextButton { text: "忘记密码？" }
            }
            VaskTextField { Layout.fillWidth: true; placeholderText: "邮箱 / Email" }
            VaskTextField { Layout.fillWidth: true; password: true; text: "secret"; outlined: true }
            InvitationShareButton {
                text: "分享邀请"
                shareText: "AB12"
                url: "https://orvinta.example/r/AB12"
                fullWidth: true
            }
            VaskCard {
                padding: 16
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font: VaskFont.body
                    color: VaskTheme.primary
                    text: "简体中文 · 繁體中文 · 日本語のテキスト · 한국어 텍스트 · Français · Deutsch 🇨🇳 🇯🇵 🇰🇷 🇺🇸 🇩🇪 🇭🇰"
                }
                Text {
                    font: VaskFont.withMonospacedDigits(VaskFont.title3Semibold)
                    color: VaskTheme.accent
                    text: Durations.remainingTimeText(31 * 86400 + 3661) + "   " + Durations.passNameForDuration(86400)
                          + "   " + Durations.durationText(5400)
                }
                Text {
                    font: VaskFont.footnoteMonospaced
                    color: VaskTheme.secondary
                    text: "订单 1f2e3d4c · 0123456789"
                }
            }
            Flow {
                Layout.fillWidth: true
                spacing: 10
                Repeater {
                    model: ["arrow.clockwise", "arrow.triangle.branch", "arrow.up.right", "checkmark",
                        "checkmark.circle.fill", "chevron.down", "chevron.left", "chevron.right", "chevron.up",
                        "chevron.up.chevron.down", "circle", "clock", "clock.arrow.circlepath", "display",
                        "doc.on.doc", "doc.text", "envelope", "gift", "globe", "globe.asia.australia",
                        "hand.raised", "info.circle", "laptopcomputer", "laptopcomputer.and.iphone", "link",
                        "lock", "network", "pencil", "person.crop.circle", "person.crop.circle.badge.minus",
                        "person.fill", "power", "rectangle.portrait.and.arrow.right", "server.rack", "square",
                        "square.and.arrow.down", "square.and.arrow.up", "ticket", "trash"]
                    VaskIcon { name: modelData; color: VaskTheme.accent }
                }
            }
        }

        Rectangle {
            Layout.preferredWidth: 420
            Layout.fillHeight: true
            color: VaskTheme.pageBackground
            border.color: VaskTheme.separator

            MacDetailNavigation {
                anchors.fill: parent
                anchors.margins: 1
                title: "路由设置"
                refresh: function() {}
                refreshLabel: "刷新"
                refreshIdentifier: "gallery-refresh"

                VaskPageColumn {
                    width: parent.width
                    spacing: 16

                    VaskSection {
                        header: "连接"
                        footer: "选择后的地区会在下次连接时使用。这段说明可以换行，不会被截断。"
                        VaskEntryLabel {
                            title: "地区"
                            detail: "🇯🇵 日本 · 东京"
                            trailingSymbol: "chevron.right"
                            VaskIcon { name: "globe.asia.australia"; color: VaskTheme.secondary }
                        }
                        VaskEntryDivider { iconSize: 24 }
                        VaskEntryLabel {
                            title: "服务器"
                            detail: "自有服务器"
                            trailingSymbol: "chevron.right"
                            textGap: 3
                            VaskIcon { name: "server.rack"; color: VaskTheme.accent }
                        }
                        VaskEntryDivider { iconSize: 24 }
                        VaskEntryLabel {
                            title: "A long title that wraps onto more than one line in the row"
                            detail: "剩余 " + Durations.remainingTimeText(7200)
                            VaskIcon { name: "clock"; color: VaskTheme.secondary }
                        }
                    }
                    VaskSection {
                        VaskEntryLabel {
                            title: "还没有套餐"
                            detail: "购买后会显示在这里。"
                            VaskIcon { name: "ticket"; color: VaskTheme.tertiary }
                        }
                    }
                    VaskColumns {
                        Layout.fillWidth: true
                        spacing: 16
                        VaskCard { padding: 16; Text { text: "VaskColumns 1"; font: VaskFont.headline; color: VaskTheme.primary } }
                        VaskCard { padding: 16; Text { text: "VaskColumns 2"; font: VaskFont.subheadline; color: VaskTheme.secondary } }
                    }
                }
            }
        }
    }
}
