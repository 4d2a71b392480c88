// A window of the benchmark's own on the X screen, filled on request: bench/browser_bench.mjs
// draws through it and times how long the drawing takes to reach a viewer.
//   x_pad X Y SIZE     then one colour a line on standard input ("RRGGBB"); each is filled
//                      and synced with the server, then answered with "filled RRGGBB"
// An override-redirect window, so that no window manager moves it. Ends at end of input.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: x_pad X Y SIZE\n", stderr);
        return 2;
    }
    const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), size = std::atoi(argv[3]);
    if (size <= 0 || size > 4096) {
        std::fputs("x_pad: SIZE is 1 to 4096\n", stderr);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("x_pad: cannot open the X display\n", stderr);
        return 1;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window =
        XCreateWindow(display, DefaultRootWindow(display), x, y, size, size, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    GC gc = XCreateGC(display, window, 0, nullptr);
    XMapRaised(display, window);
    XSync(display, False);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::puts("ready");

    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        char* end = nullptr;
        const unsigned long colour = std::strtoul(line, &end, 16);
        if (end == line || colour > 0xFFFFFF)
            continue;
        XSetForeground(display, gc, colour);
        XFillRectangle(display, window, gc, 0, 0, size, size);
        XSync(display, False);
        std::printf("filled %06lx\n", colour);
    }
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
