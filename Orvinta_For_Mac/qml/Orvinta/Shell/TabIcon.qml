import QtQuick
import Orvinta.Kit

// The tab bar's symbol at the kit's default icon size (20, scaled with the
// text), drawn in the given colour.
Item {
    id: icon

    property string symbol: ""
    property color color: VaskTheme.secondary

    implicitWidth: 20 * VaskTheme.textScale
    implicitHeight: implicitWidth
    Accessible.ignored: true

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const c = getContext("2d")
            const w = width, h = height
            c.reset()
            c.strokeStyle = icon.color
            c.fillStyle = icon.color
            c.lineWidth = Math.max(1.5, w / 12)
            if (icon.symbol === "globe.asia.australia") {
                c.beginPath(); c.arc(w / 2, h / 2, w * 0.42, 0, 2 * Math.PI); c.stroke()
                c.beginPath(); c.ellipse(w * 0.3, h * 0.08, w * 0.4, h * 0.84); c.stroke()
                c.beginPath(); c.moveTo(w * 0.08, h / 2); c.lineTo(w * 0.92, h / 2); c.stroke()
            } else if (icon.symbol === "ticket") {
                c.beginPath()
                c.moveTo(w * 0.08, h * 0.25); c.lineTo(w * 0.92, h * 0.25); c.lineTo(w * 0.92, h * 0.4)
                c.arc(w * 0.92, h * 0.5, h * 0.1, -Math.PI / 2, Math.PI / 2, true)
                c.lineTo(w * 0.92, h * 0.75); c.lineTo(w * 0.08, h * 0.75); c.lineTo(w * 0.08, h * 0.6)
                c.arc(w * 0.08, h * 0.5, h * 0.1, Math.PI / 2, -Math.PI / 2, true)
                c.closePath(); c.stroke()
            } else {
                c.beginPath(); c.arc(w / 2, h / 2, w * 0.42, 0, 2 * Math.PI); c.stroke()
                c.beginPath(); c.arc(w / 2, h * 0.4, w * 0.14, 0, 2 * Math.PI); c.fill()
                c.beginPath(); c.arc(w / 2, h * 0.86, w * 0.26, Math.PI * 1.15, Math.PI * 1.85); c.stroke()
            }
        }
    }

    onColorChanged: canvas.requestPaint()
    onSymbolChanged: canvas.requestPaint()
}
