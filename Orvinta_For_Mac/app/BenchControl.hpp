#pragma once

// For the whole-system benchmark, only with ORVINTA_BENCH_CONTROL set: the
// window worked from outside by its items' object names on the offscreen
// platform, which takes no input of its own. A line "shown connect-view" at
// the first frame that shows the connect screen, and commands on standard
// input, one a line, each answered with one line on standard output:
//
//   click NAME   a mouse click at the middle of the visible, enabled item
//                NAME: "clicked NAME", or "missing NAME"
//   text NAME    "text NAME VALUE", the item's text ("" when there is none)
//   shown NAME   "shown NAME 1" when the item is visible, else "shown NAME 0"
//   enabled NAME "enabled NAME 1" when the item is visible and enabled, else
//                "enabled NAME 0"
//
// Unknown commands are answered "unknown COMMAND". Nothing is read or
// written without the setting.

class QQuickWindow;

namespace orvinta::app {

// Whether the setting is there; then installs the mark and the commands.
bool installBenchControl(QQuickWindow* window);

}  // namespace orvinta::app
