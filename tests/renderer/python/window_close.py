"""What a window manager sends when the user closes a window: a WM_PROTOCOLS
client message carrying WM_DELETE_WINDOW, to every top-level window of the
display in DISPLAY (through Xlib, as a window manager would)."""

import ctypes

_x11 = ctypes.CDLL("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                            ctypes.POINTER(ctypes.c_uint)]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

_CLIENT_MESSAGE = 33


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def request_close():
    display = _x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    try:
        root = _x11.XDefaultRootWindow(display)
        protocols = _x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        delete = _x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        root_return, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        _x11.XQueryTree(display, root, ctypes.byref(root_return), ctypes.byref(parent), ctypes.byref(children),
                        ctypes.byref(count))
        for i in range(count.value):
            event = _ClientMessage(type=_CLIENT_MESSAGE, window=children[i], message_type=protocols, format=32)
            event.data[0] = delete
            _x11.XSendEvent(display, children[i], 0, 0, ctypes.byref(event))
        if children:
            _x11.XFree(children)
        _x11.XSync(display, 0)
        return count.value
    finally:
        _x11.XCloseDisplay(display)
