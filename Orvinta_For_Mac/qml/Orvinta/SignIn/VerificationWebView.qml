import QtQuick
import QtWebEngine
import QtWebChannel

// The page of one challenge. Only the challenge's own address loads in the
// main frame, no window opens, nothing of the page outlives the view, and
// the page reaches the application only through its message handler.
WebEngineView {
    id: view

    required property var verification
    required property string challengeID
    required property string challengeURL

    objectName: "auth-verification-web"
    backgroundColor: "transparent"
    settings.javascriptCanOpenWindows: false

    profile: WebEngineProfile {
        offTheRecord: true
        httpCacheType: WebEngineProfile.MemoryHttpCache
        persistentCookiesPolicy: WebEngineProfile.NoPersistentCookies
    }

    webChannel: WebChannel {
        registeredObjects: [bridge]
    }
    webChannelWorld: WebEngineScript.MainWorld

    property QtObject bridge: QtObject {
        WebChannel.id: "orVintaVerification"

        function postMessage(body) {
            view.verification.post(body, view.challengeID, view.url.toString())
        }
    }

    function failed() {
        loadLimit.stop()
        verification.failChallenge(challengeID)
    }

    Timer {
        id: loadLimit
        interval: view.verification.loadLimit
        onTriggered: {
            view.stop()
            view.failed()
        }
    }

    onNavigationRequested: function (request) {
        if (!verification.allowsNavigation(request.url.toString(), request.isMainFrame))
            request.action = WebEngineNavigationRequest.IgnoreRequest
    }

    // Never opened: without a call to openIn the request comes to nothing.
    onNewWindowRequested: function (request) {}

    onLoadingChanged: function (info) {
        if (info.status === WebEngineView.LoadSucceededStatus) {
            loadLimit.stop()
        } else if (info.status === WebEngineView.LoadFailedStatus) {
            // -3 is the network stack's "aborted": a refused or replaced navigation.
            if (info.errorCode !== -3)
                failed()
        }
    }

    onRenderProcessTerminated: function (status, exitCode) { failed() }

    Component.onCompleted: {
        const script = WebEngine.script()
        script.name = "orVintaVerification"
        script.sourceCode = verification.bridgeScript()
        script.injectionPoint = WebEngineScript.DocumentCreation
        script.worldId = WebEngineScript.MainWorld
        script.runsOnSubFrames = false
        userScripts.insert(script)
        loadLimit.start()
        url = challengeURL
    }

    Component.onDestruction: {
        loadLimit.stop()
        stop()
    }
}
