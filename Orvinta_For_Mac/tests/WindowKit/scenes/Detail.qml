import QtQuick
import Orvinta.Kit

Rectangle {
    id: root

    property bool useBackAction: true
    property bool backOn: true
    property bool withRefresh: false
    property bool refreshOn: true
    property int backRuns: 0
    property int dismissals: 0
    property int refreshRuns: 0

    color: VaskTheme.pageBackground

    MacDetailNavigation {
        objectName: "page"
        anchors.fill: parent
        title: "路由设置"
        backAction: root.useBackAction ? function() { root.backRuns += 1 } : null
        backEnabled: root.backOn
        refresh: root.withRefresh ? function() { root.refreshRuns += 1 } : null
        refreshLabel: "刷新"
        refreshIdentifier: "detail-refresh"
        refreshEnabled: root.refreshOn
        onDismiss: root.dismissals += 1

        Text { objectName: "page-content"; text: "content" }
    }
}
