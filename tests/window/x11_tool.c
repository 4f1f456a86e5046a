// x11_tool: does to a window on the test display what a user would, for the window tests, which run
// on a virtual display without a window manager or desktop tools.
//
//   x11_tool close NAME          asks the window titled NAME to close, as its close button does
//                                (WM_DELETE_WINDOW through WM_PROTOCOLS)
//   x11_tool click NAME X Y      a left click at X,Y inside the window, through the XTEST extension,
//                                so the page sees a real user gesture
//   x11_tool focus NAME          gives the window the keyboard focus (no window manager does it here)
//   x11_tool key NAME COMBO      focuses the window and types COMBO through XTEST, as "ctrl+n",
//                                "ctrl+shift+z", "F11" or "Escape" (modifiers ctrl, shift, alt, super;
//                                the key by its X keysym name)
//   x11_tool drop NAME URI...    drags the URIs onto the window's centre and drops them there: the
//                                source side of the XDND protocol, offering only "text/uri-list"
//   x11_tool unmap NAME          takes the window off the screen, as minimising it does (no window
//                                manager runs to do it); waits until the server says it is unmapped
//   x11_tool map NAME            puts it back and waits until it is viewable
//   x11_tool resize NAME W H     gives the window a new size (no window manager does it here) and
//                                waits until the server reports it
//   x11_tool shot NAME FILE      writes what the window shows, native child views included, as the
//                                server has it (XGetImage), to FILE as a binary PPM (P6)
//
// Exit code 0 when the window got what was sent (for a drop: the window said it finished), 1 with a
// line on standard error otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Only a window that never answers makes the tool wait this long.
enum { kLimitMs = 20000, kXdndVersion = 5 };

static Display* display;

static long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static int fail(const char* what) {
    fprintf(stderr, "x11_tool: %s\n", what);
    return 1;
}

static Atom atom(const char* name) {
    return XInternAtom(display, name, False);
}

// The window's title, from _NET_WM_NAME (UTF-8) or WM_NAME; the caller frees it.
static char* title_of(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    if (XGetWindowProperty(display, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type,
                           &format, &count, &after, &data) == Success &&
        data)
        return (char*)data;
    char* name = NULL;
    if (XFetchName(display, w, &name) && name) return name;
    return NULL;
}

// Breadth-first over the window tree, so no depth of nesting can exhaust the stack.
static Window find_window(const char* name) {
    enum { kMaxWindows = 4096 };
    Window queue[kMaxWindows];
    int head = 0, tail = 0;
    queue[tail++] = DefaultRootWindow(display);
    while (head < tail) {
        Window w = queue[head++];
        char* title = title_of(w);
        int match = title && strcmp(title, name) == 0;
        if (title) XFree(title);
        if (match) return w;
        Window root, parent, *children = NULL;
        unsigned int n = 0;
        if (!XQueryTree(display, w, &root, &parent, &children, &n)) continue;
        for (unsigned int i = 0; i < n && tail < kMaxWindows; ++i)
            queue[tail++] = children[i];
        if (children) XFree(children);
    }
    return None;
}

// Waits for the next event that `accept` takes, up to the limit.
static int next_event(XEvent* event, int (*accept)(XEvent*, void*), void* arg, long until) {
    for (;;) {
        while (XPending(display)) {
            XNextEvent(display, event);
            if (accept(event, arg)) return 1;
        }
        long left = until - now_ms();
        if (left <= 0) return 0;
        struct pollfd p = {ConnectionNumber(display), POLLIN, 0};
        poll(&p, 1, (int)left);
    }
}

static int close_window(Window w) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)atom("WM_DELETE_WINDOW");
    e.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(display, w, False, NoEventMask, &e)) return fail("the close request was not sent");
    XSync(display, False);
    return 0;
}

static int click(Window w, int x, int y) {
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
        return fail("the display has no XTEST extension");
    int root_x, root_y;
    Window child;
    XTranslateCoordinates(display, w, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    return 0;
}

// Maps or unmaps the window and waits until the server reports the state asked for.
static int set_mapped(Window w, int mapped) {
    if (mapped)
        XMapWindow(display, w);
    else
        XUnmapWindow(display, w);
    XSync(display, False);
    for (long until = now_ms() + kLimitMs; now_ms() < until;) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, w, &attributes)) return fail("the window went away");
        if ((attributes.map_state == IsViewable) == (mapped != 0)) return 0;
        poll(NULL, 0, 50);
    }
    return fail(mapped ? "the window never showed again" : "the window stayed on the screen");
}

static int focus(Window w) {
    XRaiseWindow(display, w);
    XSetInputFocus(display, w, RevertToParent, CurrentTime);
    XSync(display, False);
    return 0;
}

static int key(Window w, const char* combo) {
    enum { kMaxKeys = 8 };
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
        return fail("the display has no XTEST extension");
    KeyCode codes[kMaxKeys];
    int count = 0;
    char text[256];
    snprintf(text, sizeof text, "%s", combo);
    for (char* part = strtok(text, "+"); part; part = strtok(NULL, "+")) {
        if (count == kMaxKeys) return fail("too many keys");
        const char* name = part;
        if (strcmp(part, "ctrl") == 0)
            name = "Control_L";
        else if (strcmp(part, "shift") == 0)
            name = "Shift_L";
        else if (strcmp(part, "alt") == 0)
            name = "Alt_L";
        else if (strcmp(part, "super") == 0)
            name = "Super_L";
        KeySym sym = XStringToKeysym(name);
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        if (!code) return fail("a key the display has no key code for");
        codes[count++] = code;
    }
    focus(w);
    for (int i = 0; i < count; ++i)
        XTestFakeKeyEvent(display, codes[i], True, CurrentTime);
    for (int i = count - 1; i >= 0; --i)
        XTestFakeKeyEvent(display, codes[i], False, CurrentTime);
    XSync(display, False);
    return 0;
}

// ---- XDND source ----

struct Drag {
    Window source;
    Window target;
    Time time;
    const char* data;
    size_t size;
    int accepted;
    int finished;
    int served;
};

static int is_property_change(XEvent* e, void* arg) {
    return e->type == PropertyNotify && e->xproperty.window == *(Window*)arg;
}

// A server timestamp: selection owners and XDND messages must carry one, not CurrentTime.
static Time server_time(Window w) {
    XEvent e;
    XChangeProperty(display, w, atom("_VELMORAN_TIME"), XA_STRING, 8, PropModeAppend, NULL, 0);
    if (!next_event(&e, is_property_change, &w, now_ms() + kLimitMs)) return CurrentTime;
    return e.xproperty.time;
}

static void send_xdnd(struct Drag* d, const char* type, long l1, long l2, long l3, long l4) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = d->target;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)d->source;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(display, d->target, False, NoEventMask, &e);
    XFlush(display);
}

// Handles what the target sends during a drag: status replies, the request for the data, the finish.
// Gives 1 once the event is the one `want` names.
static int drag_event(XEvent* e, void* arg) {
    struct Drag* d = arg;
    if (e->type == SelectionRequest && e->xselectionrequest.selection == atom("XdndSelection")) {
        XSelectionRequestEvent* r = &e->xselectionrequest;
        XEvent reply;
        memset(&reply, 0, sizeof reply);
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r->requestor;
        reply.xselection.selection = r->selection;
        reply.xselection.target = r->target;
        reply.xselection.time = r->time;
        reply.xselection.property = None;
        if (r->target == atom("text/uri-list") && r->property != None) {
            XChangeProperty(display, r->requestor, r->property, r->target, 8, PropModeReplace,
                            (const unsigned char*)d->data, (int)d->size);
            reply.xselection.property = r->property;
            d->served = 1;
        }
        XSendEvent(display, r->requestor, False, NoEventMask, &reply);
        XFlush(display);
        return 0;
    }
    if (e->type != ClientMessage) return 0;
    if (e->xclient.message_type == atom("XdndStatus")) {
        d->accepted = e->xclient.data.l[1] & 1;
        return 1;
    }
    if (e->xclient.message_type == atom("XdndFinished")) {
        d->finished = 1;
        return 1;
    }
    return 0;
}

static int is_finish(XEvent* e, void* arg) {
    return drag_event(e, arg) && ((struct Drag*)arg)->finished;
}

static int drop(Window w, char** uris, int count) {
    // The drop goes to the window that says it takes drops: the toplevel itself, or the proxy it names.
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* aware = NULL;
    if (XGetWindowProperty(display, w, atom("XdndAware"), 0, 1, False, XA_ATOM, &type, &format, &n, &after,
                           &aware) != Success ||
        !aware || n == 0)
        return fail("the window does not take drops");
    XFree(aware);

    size_t size = 0;
    for (int i = 0; i < count; ++i)
        size += strlen(uris[i]) + 2;
    char* list = malloc(size + 1);
    if (!list) return fail("out of memory");
    list[0] = 0;
    for (int i = 0; i < count; ++i) {
        strcat(list, uris[i]);
        strcat(list, "\r\n");
    }

    struct Drag d = {0};
    d.target = w;
    d.data = list;
    d.size = size;
    d.source = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display, d.source, PropertyChangeMask);
    d.time = server_time(d.source);
    XSetSelectionOwner(display, atom("XdndSelection"), d.source, d.time);
    if (XGetSelectionOwner(display, atom("XdndSelection")) != d.source)
        return fail("cannot own the drag selection");

    XWindowAttributes attributes;
    XGetWindowAttributes(display, w, &attributes);
    int x, y;
    Window child;
    XTranslateCoordinates(display, w, DefaultRootWindow(display), attributes.width / 2, attributes.height / 2,
                          &x, &y, &child);

    long until = now_ms() + kLimitMs;
    XEvent e;
    send_xdnd(&d, "XdndEnter", (long)kXdndVersion << 24, (long)atom("text/uri-list"), None, None);
    send_xdnd(&d, "XdndPosition", 0, ((long)x << 16) | y, (long)d.time, (long)atom("XdndActionCopy"));
    if (!next_event(&e, drag_event, &d, until)) return fail("the window never answered the drag");
    send_xdnd(&d, "XdndDrop", 0, (long)d.time, 0, 0);
    if (!next_event(&e, is_finish, &d, until)) return fail("the window never finished the drop");
    free(list);
    if (!d.served) return fail("the window finished without taking the URI list");
    return 0;
}

static int is_configure(XEvent* e, void* arg) {
    const int* size = arg;
    return e->type == ConfigureNotify && e->xconfigure.width == size[0] && e->xconfigure.height == size[1];
}

static int resize(Window w, int width, int height) {
    if (width <= 0 || height <= 0) return fail("a size needs a width and a height above 0");
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a)) return fail("cannot read the window's size");
    if (a.width == width && a.height == height) return 0;
    XSelectInput(display, w, a.your_event_mask | StructureNotifyMask);
    XResizeWindow(display, w, (unsigned)width, (unsigned)height);
    XFlush(display);
    XEvent e;
    int size[2] = {width, height};
    if (!next_event(&e, is_configure, size, now_ms() + kLimitMs))
        return fail("the window never took its new size");
    return 0;
}

// The number of places a mask's lowest set bit is from bit 0, and how many bits it holds.
static void mask_shape(unsigned long mask, int* shift, int* bits) {
    *shift = 0;
    *bits = 0;
    if (!mask) return;
    while (!(mask & 1UL)) {
        mask >>= 1;
        ++*shift;
    }
    while (mask & 1UL) {
        mask >>= 1;
        ++*bits;
    }
}

static unsigned char channel(unsigned long pixel, int shift, int bits) {
    if (bits == 0) return 0;
    unsigned long value = (pixel >> shift) & ((1UL << bits) - 1);
    return (unsigned char)(bits >= 8 ? value >> (bits - 8) : value * 255 / ((1UL << bits) - 1));
}

static int shot(Window w, const char* file) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a)) return fail("cannot read the window's size");
    if (a.map_state != IsViewable) return fail("the window is not on the screen");
    XImage* image = XGetImage(display, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
    if (!image) return fail("cannot read the window's pixels");
    int shifts[3], bits[3];
    mask_shape(image->red_mask, &shifts[0], &bits[0]);
    mask_shape(image->green_mask, &shifts[1], &bits[1]);
    mask_shape(image->blue_mask, &shifts[2], &bits[2]);
    FILE* out = fopen(file, "wb");
    unsigned char* row = malloc((size_t)a.width * 3);
    if (!out || !row) {
        if (out) fclose(out);
        free(row);
        XDestroyImage(image);
        return fail("cannot write the picture");
    }
    fprintf(out, "P6\n%d %d\n255\n", a.width, a.height);
    int written = 1;
    for (int y = 0; y < a.height && written; ++y) {
        for (int x = 0; x < a.width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            for (int c = 0; c < 3; ++c)
                row[x * 3 + c] = channel(pixel, shifts[c], bits[c]);
        }
        written = fwrite(row, 3, (size_t)a.width, out) == (size_t)a.width;
    }
    free(row);
    XDestroyImage(image);
    if (fclose(out) != 0 || !written) return fail("cannot write the picture");
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: x11_tool close|click|drop|unmap|map|focus|key|resize|shot NAME ...");
    display = XOpenDisplay(NULL);
    if (!display) return fail("cannot open the display");
    // The window may still be on its way to the screen when a test asks.
    Window w = None;
    for (long until = now_ms() + kLimitMs; w == None && now_ms() < until;) {
        w = find_window(argv[2]);
        if (w == None) poll(NULL, 0, 100);
    }
    if (w == None) return fail("no window with that name");
    if (strcmp(argv[1], "close") == 0 && argc == 3) return close_window(w);
    if (strcmp(argv[1], "click") == 0 && argc == 5) return click(w, atoi(argv[3]), atoi(argv[4]));
    if (strcmp(argv[1], "drop") == 0 && argc >= 4) return drop(w, argv + 3, argc - 3);
    if (strcmp(argv[1], "unmap") == 0 && argc == 3) return set_mapped(w, 0);
    if (strcmp(argv[1], "map") == 0 && argc == 3) return set_mapped(w, 1);
    if (strcmp(argv[1], "focus") == 0 && argc == 3) return focus(w);
    if (strcmp(argv[1], "key") == 0 && argc == 4) return key(w, argv[3]);
    if (strcmp(argv[1], "resize") == 0 && argc == 5) return resize(w, atoi(argv[3]), atoi(argv[4]));
    if (strcmp(argv[1], "shot") == 0 && argc == 4) return shot(w, argv[3]);
    return fail("usage: x11_tool close|click|drop|unmap|map|focus|key|resize|shot NAME ...");
}
