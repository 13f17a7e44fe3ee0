import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvinta.Kit

// Stands where the sign-in screen goes until it is part of the window. Without
// a model (in front of the privacy gate) it carries the privacy notice.
Item {
    id: page

    property var draft: null
    // Set while acceptance is asked for.
    property var privacyAccepted: null

    Accessible.role: Accessible.Pane
    Accessible.name: qsTr("登录")

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(page.width - 32, 398)
        spacing: 16

        Wordmark {
            Layout.alignment: Qt.AlignHCenter
        }

        Text {
            objectName: "auth-placeholder"
            Layout.fillWidth: true
            text: qsTr("登录")
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font: VaskFont.headline
            color: VaskTheme.primary
        }

        LoginPrivacyNotice {
            Layout.alignment: Qt.AlignHCenter
            visible: page.privacyAccepted !== null
            showPolicy: function () { policy.open() }
        }
    }

    PrivacyPolicyView {
        id: policy

        acceptAction: page.privacyAccepted === null ? null : function () {
            // The sheet closes before the acceptance is stored.
            policy.close()
            page.privacyAccepted()
        }
    }
}
