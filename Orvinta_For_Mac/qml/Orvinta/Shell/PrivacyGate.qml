import QtQuick
import QtQuick.Controls
import Orvinta.Kit
import Orvinta.SignIn

// Nothing of the account or the VPN shows before the data-use disclosure is
// accepted: until then the sign-in screen without a model, whose privacy
// notice leads to the policy and its accept button. Then the model is made
// and the root view shows.
Item {
    id: gate

    Loader {
        anchors.fill: parent
        sourceComponent: shell.disclosureAccepted ? gatedContent : disclosure
    }

    Component {
        id: disclosure

        Item {
            objectName: "privacy-gate"

            LoginView {
                id: disclosureLogin
                anchors.fill: parent
                draft: shell.loginDraft
                privacyNotice: Component {
                    LoginPrivacyNotice { showPolicy: function () { disclosureLogin.showPrivacy() } }
                }
                onPrivacyRequested: policy.open()
            }

            PrivacyPolicySheet {
                id: policy
                acceptAction: function () { shell.acceptDisclosure() }
            }
        }
    }

    Component {
        id: gatedContent

        Item {
            Loader {
                anchors.fill: parent
                active: shell.model !== null
                sourceComponent: RootView {
                    model: shell.model
                    loginDraft: shell.loginDraft
                }
            }

            BusyIndicator {
                objectName: "model-starting"
                anchors.centerIn: parent
                visible: shell.model === null
                running: visible
                Component.onCompleted: shell.createModel()
            }
        }
    }
}
