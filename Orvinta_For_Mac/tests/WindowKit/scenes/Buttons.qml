import QtQuick
import Orvinta.Kit

Rectangle {
    color: VaskTheme.pageBackground

    Column {
        id: column
        objectName: "column"
        x: 10
        y: 10
        width: 400
        spacing: 8

        VaskPrimaryButton { objectName: "primary-enabled"; text: "连接" }
        VaskPrimaryButton { objectName: "primary-disabled"; text: "连接"; enabled: false }
        VaskPrimaryButton { objectName: "primary-full"; text: "连接"; fullWidth: true }
        VaskSecondaryButton { objectName: "secondary-enabled"; text: "刷新" }
        VaskSecondaryButton { objectName: "secondary-disabled"; text: "刷新"; enabled: false }
        VaskTextButton { objectName: "text-button"; text: "忘记密码" }
        VaskTextButton { objectName: "text-button-disabled"; text: "忘记密码"; enabled: false }
        VaskIconButton { objectName: "icon-button"; symbol: "chevron.right"; label: "关闭" }
        VaskIconButton { objectName: "icon-button-disabled"; symbol: "chevron.right"; label: "关闭"; enabled: false }
        MacBarButton { objectName: "bar-button"; symbol: "chevron.left"; label: "返回" }
        MacBarButton { objectName: "bar-button-disabled"; symbol: "chevron.left"; label: "返回"; enabled: false }

        Item {
            width: 200
            height: longButton.height
            VaskPrimaryButton {
                id: longButton
                objectName: "primary-long"
                fullWidth: true
                text: "A label far too long for one line of a narrow button wraps and grows"
            }
        }

        VaskTextField { objectName: "field-plain"; width: 300; placeholderText: "邮箱" }
        VaskTextField { objectName: "field-password"; width: 300; password: true; text: "secret" }
        VaskTextField { objectName: "field-outlined"; width: 300; outlined: true }

        InvitationShareButton {
            objectName: "share-text"
            text: "分享邀请"
            shareText: "用邀请码 AB12 注册 Orvinta: https://orvinta.example/r/AB12"
            url: "https://orvinta.example/r/AB12"
            code: "AB12"
            format: "text"
        }
        InvitationShareButton {
            objectName: "share-link"
            text: "分享链接"
            symbol: "link"
            secondary: true
            shareText: "not this"
            url: "https://orvinta.example/r/AB12?x=1"
            code: "AB12"
            format: "link"
        }

        VaskBrandName { objectName: "brand"; font: VaskFont.largeDisplay }
    }
}
