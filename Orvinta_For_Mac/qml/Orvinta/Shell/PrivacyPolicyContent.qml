import QtQuick
import QtQuick.Layouts
import Orvinta.Kit

// The policy text: the brand, the contact address and the eight sections.
ColumnLayout {
    id: content

    readonly property string contactAddress: "privacy@orvinta.com"
    readonly property var sections: [
        [qsTr("VPN 服务数据"),
         qsTr("我们使用你的电子邮件地址、账户和设备标识、设备平台和客户端版本来验证身份并限制设备数量。你选择的地区、协议、连接时间、租约状态和流量计数用于建立和计时连接、诊断问题并保障服务安全。VPN 节点处理你发送的流量。")],
        [qsTr("人机验证"),
         qsTr("登录验证使用 Cloudflare Turnstile。网络基础设施和验证服务会处理完成请求所需的网络信息，包括 IP 地址。")],
        [qsTr("数据用途"),
         qsTr("VPN 数据不会被出售，也不会用于广告或跨应用跟踪。服务数据只用于提供和保护服务，以及处理你的请求。请不要在设备名称或诊断反馈中填写敏感信息。")],
        [qsTr("自有服务器"),
         qsTr("导入的自有服务器配置及其服务器密码保存在这台设备的应用存储或密钥环中。连接时，本机的隧道服务读取配置，并与你选择的服务器完成该协议的认证。该服务器的运营者负责其数据处理。")],
        [qsTr("账户与删除"),
         qsTr("你可以在账户安全页面的删除入口删除账户。删除会停止当前连接、撤销所有设备的登录，并移除账户的电子邮件地址、密码和设备名称。账户中的套餐将无法再使用。适用义务要求时，交易、退款和必要的安全审计记录会被保留。这台电脑上的自有服务器配置需要在自有服务器页面单独删除。")],
        [qsTr("你的选择"),
         qsTr("如果你不同意，可以关闭应用，应用不会登录也不会设置 VPN。你可以随时断开 VPN，也可以在系统的网络设置中移除应用的配置。你可以随时在关于页面再次阅读本隐私说明。")],
        [qsTr("保留与请求"),
         qsTr("账户存在期间，账户数据会被保留；删除后，电子邮件地址、密码和设备名称会被移除。适用义务要求时，不可更改的交易、退款和必要的安全审计记录会被保留，且只用于这些义务、安全和争议处理。关于访问、更正、删除、撤回同意和保留期限的问题，请发送到服务的联系地址。")],
        [qsTr("跨境处理"),
         qsTr("服务的基础设施可能位于你所在的国家或地区之外。数据处理始终限于本说明所述的目的。")]
    ]

    objectName: "privacy-policy-content"
    spacing: 16
    Accessible.role: Accessible.Grouping

    Text {
        objectName: "privacy-brand"
        text: "Orvinta"
        textFormat: Text.PlainText
        font: VaskFont.subheadline
        color: VaskTheme.primary
    }

    Text {
        Layout.fillWidth: true
        text: content.contactAddress
        textFormat: Text.PlainText
        font: VaskFont.body
        color: VaskTheme.accent
        Accessible.role: Accessible.Link
        Accessible.name: content.contactAddress

        TapHandler {
            onTapped: Qt.openUrlExternally("mailto:" + content.contactAddress)
        }
    }

    Repeater {
        model: content.sections

        ColumnLayout {
            required property var modelData

            Layout.fillWidth: true
            spacing: 8

            Text {
                Layout.fillWidth: true
                text: modelData[0]
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: VaskFont.headline
                color: VaskTheme.primary
            }

            TextEdit {
                Layout.fillWidth: true
                text: modelData[1]
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                readOnly: true
                selectByMouse: true
                font: VaskFont.body
                color: VaskTheme.secondary
            }
        }
    }
}
