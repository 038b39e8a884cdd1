/*
 * Sends one client message over a connection of its own, so the caller needs no open display.
 */
#include "x11_close.h"

#include <X11/Xlib.h>

bool SendDeleteWindow(unsigned long window)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    // With no event mask, the message goes to the window's creator.
    Status ok = XSendEvent(d, window, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return ok != 0;
}
