"""Pictures of the demo manuals, drawn when the pack is built (standard
library only): a residual history for the CFD practice book and a sketch of
the window for the book on using the program."""
import math
import struct
import zlib


class Canvas:
    def __init__(self, w, h, bg):
        self.w, self.h = w, h
        self.px = [list(bg) * w for _ in range(h)]

    def dot(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][3 * x:3 * x + 3] = c

    def rect(self, x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                self.px[y][3 * x:3 * x + 3] = c

    def line(self, x0, y0, x1, y1, c, width=1):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(steps + 1):
            x = round(x0 + (x1 - x0) * i / steps)
            y = round(y0 + (y1 - y0) * i / steps)
            for dx in range(width):
                for dy in range(width):
                    self.dot(x + dx, y + dy, c)

    def png(self):
        raw = b"".join(b"\x00" + bytes(row) for row in self.px)
        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        return (b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def residuals():
    """Three residuals falling over 300 iterations on a log scale."""
    w, h, left, bottom, top, right = 360, 220, 40, 190, 15, 345
    c = Canvas(w, h, (255, 255, 255))
    for decade in range(7):  # grid lines at 1e0 .. 1e-6
        y = top + (bottom - top) * decade // 6
        c.line(left, y, right, y, (225, 225, 225))
    c.line(left, top, left, bottom, (40, 40, 40), 2)
    c.line(left, bottom, right, bottom, (40, 40, 40), 2)
    series = [((200, 40, 40), 0.0, 0.020), ((40, 110, 200), 0.5, 0.018), ((40, 160, 70), 1.0, 0.023)]
    for colour, start, rate in series:
        prev = None
        for it in range(0, 301, 3):
            log10 = -(start + rate * it) - 0.15 * math.sin(it / 9.0) * math.exp(-it / 120.0)
            log10 = max(log10, -6.0)
            x = left + (right - left) * it // 300
            y = round(top + (bottom - top) * (-log10) / 6)
            if prev:
                c.line(prev[0], prev[1], x, y, colour, 2)
            prev = (x, y)
    return c.png()


def window_sketch():
    """The window: title bar, sidebar, chat and composer."""
    c = Canvas(320, 200, (236, 239, 243))
    c.rect(0, 0, 320, 18, (38, 50, 72))            # title bar
    c.rect(0, 18, 70, 200, (222, 227, 234))        # sidebar
    for i in range(5):
        c.rect(8, 28 + 16 * i, 62, 38 + 16 * i, (190, 198, 210))
    c.rect(80, 28, 250, 48, (255, 255, 255))       # a message
    c.rect(140, 56, 310, 76, (210, 228, 250))      # an answer
    c.rect(80, 84, 300, 130, (255, 255, 255))      # a change-set card
    c.rect(80, 84, 84, 130, (46, 160, 90))
    c.rect(80, 165, 310, 190, (255, 255, 255))     # composer
    c.line(80, 165, 310, 165, (170, 180, 195))
    return c.png()


def images():
    return {
        "cfd-practice/images/residuals.png": residuals(),
        "using-quorin-desk/images/window.png": window_sketch(),
    }


if __name__ == "__main__":
    import os
    import sys
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    for name, data in images().items():
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
