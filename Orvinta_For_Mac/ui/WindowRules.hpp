#pragma once

#include <QRect>
#include <QSize>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PreferenceStore.hpp"

namespace orvinta::ui::window {

// The window's content sizes: opened at the default, resizable only between
// the minimum and the maximum.
inline constexpr QSize defaultSize{390, 800};
inline constexpr QSize minimumSize{360, 780};
inline constexpr QSize maximumSize{430, 840};

inline constexpr std::string_view compactLayoutKey = "compact-mac-window-layout-v1";

// The size limits on a screen whose usable area is `available`: each limit
// cut to that area, so a low screen still shows the whole window (its tab
// bar included). Without a screen the limits stand as they are.
struct SizeLimits {
    QSize minimum;
    QSize preferred;
    QSize maximum;
    bool operator==(const SizeLimits&) const = default;
};
SizeLimits sizeLimits(const std::optional<QRect>& available);

// The first-run frame for a window now at `current` (Qt's coordinates, y
// downwards): `target` centred horizontally on it with the same top edge,
// then cut to the available area and moved inside it.
QRect compactFrame(const QRect& current, QSize target, const std::optional<QRect>& available);

// A frame moved inside the available area, its size kept within the limits.
QRect fitted(const QRect& frame, const std::optional<QRect>& available);

// "Orvinta." followed by the environment's raw value.
std::string frameName(std::string_view environment);

// The frame saved under the name; nothing when none or unreadable.
std::optional<QRect> savedFrame(const platform::PreferenceStore& store, std::string_view name);
// Saves the frame under the name; false when the store cannot be written.
bool saveFrame(const platform::PreferenceStore& store, std::string_view name, const QRect& frame);

// The frame to give a window the first time it is shown: the compact frame
// on the first run (and the compact-layout flag is stored), the saved frame
// on later runs, or nothing when nothing is saved.
std::optional<QRect> initialFrame(const platform::PreferenceStore& store, std::string_view environment,
                                  const QRect& current, const std::optional<QRect>& available);

}  // namespace orvinta::ui::window
