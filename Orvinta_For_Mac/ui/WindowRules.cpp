/*
 * Computes the window's size limits and frames, and reads and writes the stored frame.
 * initialFrame() chooses between the compact frame, while the layout flag is not set, and the
 * saved one, which passes through fitted() because the screen may differ from the one it was saved
 * on. Without an available area nothing is cut or moved.
 */
#include "WindowRules.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace orvinta::ui::window {
namespace {

QSize cut(QSize size, const std::optional<QRect>& available) {
    if (!available) return size;
    return {std::min(size.width(), available->width()), std::min(size.height(), available->height())};
}

// The frame of that size moved as little as possible to lie inside the area.
QRect movedInside(int x, int y, QSize size, const std::optional<QRect>& available) {
    if (available) {
        // The outer max lets the left edge win if the size exceeds the area. With an area starting
        // at 0 and 1440 wide and a window 390 wide, x = 1300 becomes 1050 and x = -20 becomes 0.
        x = std::max(available->left(), std::min(available->left() + available->width() - size.width(), x));
        y = std::max(available->top(), std::min(available->top() + available->height() - size.height(), y));
    }
    return {x, y, size.width(), size.height()};
}

}  // namespace

SizeLimits sizeLimits(const std::optional<QRect>& available) {
    return {cut(minimumSize, available), cut(defaultSize, available), cut(maximumSize, available)};
}

QRect compactFrame(const QRect& current, QSize target, const std::optional<QRect>& available) {
    // Centred on the old frame: its midpoint minus half the new width.
    const int x = current.x() + (current.width() - target.width()) / 2;
    return movedInside(x, current.y(), cut(target, available), available);
}

// Both limits are cut to the same area, so the minimum never exceeds the maximum, as std::clamp
// requires. A saved 500 x 700 on an area of 1440 x 760 becomes 430 x 760, the minimum height of
// 780 being cut to 760.
QRect fitted(const QRect& frame, const std::optional<QRect>& available) {
    const SizeLimits limits = sizeLimits(available);
    const QSize size{std::clamp(frame.width(), limits.minimum.width(), limits.maximum.width()),
                     std::clamp(frame.height(), limits.minimum.height(), limits.maximum.height())};
    return movedInside(frame.x(), frame.y(), size, available);
}

std::string frameName(std::string_view environment) { return "Orvinta." + std::string(environment); }

std::optional<QRect> savedFrame(const platform::PreferenceStore& store, std::string_view name) {
    // "x y width height", whole pixels.
    const std::optional<std::string> text = store.string(name);
    if (!text) return std::nullopt;
    std::vector<int> values;
    const char* at = text->data();
    const char* end = at + text->size();
    // Reading up to five values lets the count check below reject text with too many numbers.
    while (at < end && values.size() < 5) {
        while (at < end && *at == ' ') ++at;
        if (at == end) break;
        int value = 0;
        const auto [next, error] = std::from_chars(at, end, value);
        // Fractions fail here: "390.5" yields 390, then ".5" does not parse as an integer.
        if (error != std::errc() || next == at) return std::nullopt;
        values.push_back(value);
        at = next;
    }
    // Negative positions are valid, as on a screen left of the main one; sizes must be positive.
    if (values.size() != 4 || values[2] <= 0 || values[3] <= 0) return std::nullopt;
    return QRect(values[0], values[1], values[2], values[3]);
}

bool saveFrame(const platform::PreferenceStore& store, std::string_view name, const QRect& frame) {
    const std::string text = std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " " +
                             std::to_string(frame.width()) + " " + std::to_string(frame.height());
    try {
        store.set(name, platform::PropertyValue(text));
        return true;
    } catch (const platform::PreferenceError&) {
        return false;
    }
}

std::optional<QRect> initialFrame(const platform::PreferenceStore& store, std::string_view environment,
                                  const QRect& current, const std::optional<QRect>& available) {
    if (store.boolean(compactLayoutKey).value_or(false)) {
        const std::optional<QRect> saved = savedFrame(store, frameName(environment));
        // Without a saved frame the window keeps the geometry it already has.
        if (!saved) return std::nullopt;
        return fitted(*saved, available);
    }
    const QRect frame = compactFrame(current, defaultSize, available);
    try {
        store.set(compactLayoutKey, platform::PropertyValue(true));
    } catch (const platform::PreferenceError&) {
        // Not stored: the next start applies the compact frame again.
    }
    return frame;
}

}  // namespace orvinta::ui::window
