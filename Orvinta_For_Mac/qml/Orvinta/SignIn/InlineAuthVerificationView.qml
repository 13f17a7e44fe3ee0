import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// The verification area of a sign-in form: the challenge's page (with the
// retry offer once it ran out), the loading row or the failure row. The web
// view's module is loaded with the first page shown.
ColumnLayout {
    id: area

    required property var verification
    property var retry: function () {}

    readonly property string phase: verification.phase
    readonly property bool hasChallenge: verification.hasChallenge

    objectName: "auth-verification"
    spacing: 8
    visible: hasChallenge || phase === "loading" || phase === "failed"

    Repeater {
        model: area.hasChallenge ? [area.verification.challengeID] : []

        Loader {
            required property string modelData

            Layout.fillWidth: true
            Layout.preferredHeight: area.verification.pageHeight
            onStatusChanged: {
                if (status === Loader.Error)
                    area.verification.failChallenge(modelData)
            }
            Component.onCompleted: setSource("qrc:/Orvinta/SignIn/VerificationWebView.qml", {
                verification: area.verification,
                challengeID: modelData,
                challengeURL: area.verification.challengeURL
            })
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 8
        visible: area.hasChallenge && area.phase === "expired"

        VaskText {
            objectName: "auth-verification-expired"
            Layout.fillWidth: true
            text: qsTr("请重新完成安全验证。")
            font: VaskFont.footnote
            color: VaskTheme.primary
            horizontalAlignment: Text.AlignHCenter
        }
        VaskTextButton {
            objectName: "auth-verification-retry-expired"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("重新验证")
            onClicked: area.retry()
        }
    }

    RowLayout {
        objectName: "auth-verification-loading"
        Layout.fillWidth: true
        Layout.minimumHeight: 78
        visible: !area.hasChallenge && area.phase === "loading"
        spacing: 10

        Item { Layout.fillWidth: true }
        BusyIndicator {
            implicitWidth: 20
            implicitHeight: 20
            running: parent.visible
        }
        VaskText {
            text: qsTr("正在加载安全验证…")
            font: VaskFont.footnote
            color: VaskTheme.secondary
        }
        Item { Layout.fillWidth: true }
    }

    ColumnLayout {
        objectName: "auth-verification-failed"
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        visible: !area.hasChallenge && area.phase === "failed"
        spacing: 8

        VaskText {
            Layout.fillWidth: true
            text: qsTr("安全验证暂不可用，请重试。")
            font: VaskFont.footnote
            color: VaskTheme.primary
            horizontalAlignment: Text.AlignHCenter
        }
        VaskTextButton {
            objectName: "auth-verification-retry"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("重新验证")
            onClicked: area.retry()
        }
    }
}
