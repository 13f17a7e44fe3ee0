import QtQuick
import QtQuick.Controls
import Orvinta.Kit
import Orvinta.Account
import Orvinta.Passes
import Orvinta.SignIn
import Orvinta.Connect
import Orvinta.Personal

// Everything inside the window once the gate lets the user through: the
// restoring placeholder, the connect screen alone (signed out while a tunnel
// is in use), the sign-in screen or the tabbed main screen; the one failure
// alert, the busy capsule and the tunnel service's setup sheet.
Item {
    id: root
    objectName: "root-view"

    required property var model
    required property var loginDraft

    property string tab: "connect"
    property bool showPersonal: false
    // The user the sign-in change handler saw last: taken once, not bound,
    // so that the handler can tell a change.
    property string lastUserID

    // Which page the window shows, first match wins.
    readonly property string content: {
        if (!model.signedIn && !model.restored && !model.personalActive && !model.connectionInUse)
            return "restoring"
        if (!model.signedIn && (model.personalActive || model.connectionInUse))
            return "connectAlone"
        if (!model.signedIn)
            return "signIn"
        return "main"
    }

    function refresh() {
        if (model.signedIn)
            model.refresh()
    }

    function openPersonal() {
        if (model.signedIn || model.personalActive)
            showPersonal = true
    }

    onTabChanged: {
        showPersonal = false
        if (tab === "passes")
            refresh()
    }

    Component.onCompleted: {
        lastUserID = model.userID
        model.restoreSession()
    }

    Connections {
        target: root.model

        function onUserChanged() {
            if (root.model.userID === root.lastUserID)
                return
            root.lastUserID = root.model.userID
            root.tab = "connect"
            if (root.model.protocolPreference !== "auto")
                root.model.protocolPreference = "auto"
            if (!root.model.signedIn)
                root.showPersonal = false
        }

        function onPersonalNavigationDismissIDChanged() {
            root.showPersonal = false
            root.tab = "connect"
        }
    }

    Connections {
        target: shell

        function onSceneActivated() {
            root.model.restoreSession()
            if (root.tab === "passes")
                root.refresh()
        }

        function onLanguageCodeChanged() {
            // A notice in the old language goes away.
            if (root.model.hasNotice)
                root.model.notice = ""
        }
    }

    Loader {
        anchors.fill: parent
        visible: root.content === "restoring"
        active: visible
        sourceComponent: RestoringView {
            restoring: root.model.restoring
            onRefresh: root.model.restoreSession()
        }
    }

    Loader {
        anchors.fill: parent
        active: root.content === "connectAlone"
        sourceComponent: ConnectView {
            model: root.model
            openPersonal: root.model.personalActive ? root.openPersonal : null
        }
    }

    Loader {
        anchors.fill: parent
        active: root.content === "signIn"
        sourceComponent: Item {
            LoginView {
                anchors.fill: parent
                model: root.model
                draft: root.loginDraft
                onPrivacyRequested: signInPolicy.open()
            }
            PrivacyPolicySheet { id: signInPolicy }
        }
    }

    // One main screen per signed-in user: another user gets a fresh one.
    Repeater {
        model: root.content === "main" ? [root.model.userID] : []

        MacNavigationView {
            width: root.width
            height: root.height
            selection: root.tab
            onSelect: function (tab) { root.tab = tab }

            Loader {
                anchors.fill: parent
                sourceComponent: root.tab === "passes" ? passesPage
                               : root.tab === "account" ? accountPage : connectPage
            }
        }
    }

    Component {
        id: connectPage
        ConnectView {
            model: root.model
            openPasses: function () { root.tab = "passes" }
            openPersonal: root.openPersonal
        }
    }
    Component {
        id: passesPage
        PassesView { model: root.model }
    }
    Component {
        id: accountPage
        AccountView {
            id: accountView
            model: root.model
            passwordResetAvailable: true
            onPasswordResetRequested: function (email) {
                accountReset.email = email
                accountReset.active = true
            }
            personalAvailable: root.model.signedIn || root.model.personalActive
            onPersonalRequested: root.openPersonal()
            privacyPolicyPage: Component {
                PrivacyPolicyView {
                    property var hub
                    onDismiss: hub.stack.pop()
                }
            }
            wholesalePage: Component {
                WholesaleView {
                    property var hub
                    model: root.model
                    onDismiss: hub.stack.pop()
                }
            }

            // The e-mailed reset, offered on the password change page: a
            // finished reset signs the user out as a changed password does.
            Loader {
                id: accountReset
                property string email
                anchors.fill: parent
                z: 10
                active: false
                sourceComponent: PasswordResetView {
                    model: root.model
                    initialEmail: accountReset.email
                    onPasswordReset: accountView.account.signOutAfterCredentialChange()
                    onClosed: accountReset.active = false
                }
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: root.showPersonal && shell.personal !== null
        sourceComponent: PersonalServersView {
            servers: shell.personal
            official: root.model
            onClose: root.showPersonal = false
        }
    }

    // The busy capsule, 6 points below the top edge.
    Rectangle {
        objectName: "root-busy"
        visible: root.model.busy
        anchors.horizontalCenter: parent.horizontalCenter
        y: 6
        width: busy.implicitWidth + 20
        height: busy.implicitHeight + 20
        radius: height / 2
        color: VaskTheme.cardBackground
        border.color: VaskTheme.separator

        BusyIndicator {
            id: busy
            anchors.centerIn: parent
            implicitWidth: 24
            implicitHeight: 24
            running: parent.visible
        }
    }

    ProblemAlert {
        message: root.model.error
        shown: !root.showPersonal && root.model.hasError
        onAcknowledged: root.model.error = ""
    }

    VPNModeSwitchConfirmation {
        servers: shell.personal
        isActive: !root.showPersonal
    }

    ExtensionSetupSheet {
        setup: shell.extensionSetup
    }
}
