// The phone panel's window: a thin wx view over the panel (SIPPhoneWnd.h). It places the
// controls of the panel's fixed layout, paints the background and the button images drawn in
// code, shows what the panel decides, hands clicks, slider moves and its timers' ticks to the
// panel, and offers message boxes through the panel's dialog seam.
#pragma once
#include "SIPPhoneLines.h"
#include "zvinplace.h"

class CSIPPhoneWnd;

// One control of the layout: its id and its rectangle (left, top, right, bottom) in the panel.
struct SIPPhoneLayoutItem {
    int id;
    RECT rect;
};
// The layout, in the order the window creates it; n receives the count.
const SIPPhoneLayoutItem* SIPPhoneLayout(int* n);

// The window for panel as a child of parent (a wxWindow*) with the given id over rect; the view
// tells the panel when it goes. Null without a wx application or a parent.
ISIPPhoneView* SIPPhoneCreateView(CSIPPhoneWnd* panel, void* parent, int id, const RECT& rect);
