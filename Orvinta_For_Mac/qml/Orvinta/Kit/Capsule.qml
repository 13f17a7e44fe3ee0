import QtQuick

// A rectangle with fully rounded ends; also the hit area of capsule buttons.
Rectangle {
    radius: Math.min(width, height) / 2

    function hits(point: point): bool {
        const r = radius
        if (point.x < 0 || point.y < 0 || point.x > width || point.y > height) return false
        const cx = Math.min(Math.max(point.x, r), width - r)
        const cy = Math.min(Math.max(point.y, r), height - r)
        const dx = point.x - cx
        const dy = point.y - cy
        return dx * dx + dy * dy <= r * r
    }
}
