#!/usr/bin/env python3
"""Draws the window program's images (plain shapes, no external tools) into Resource/."""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Resource")


def hexrgba(c, a=255):
    c = c.lstrip("#")
    return (int(c[0:2], 16), int(c[2:4], 16), int(c[4:6], 16), a)


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[(0, 0, 0, 0)] * w for _ in range(h)]

    def blend(self, x, y, rgba, cover=1.0):
        if not (0 <= x < self.w and 0 <= y < self.h) or cover <= 0:
            return
        r, g, b, a = rgba
        a = a / 255.0 * min(cover, 1.0)
        R, G, B, A = self.px[y][x]
        A = A / 255.0
        oa = a + A * (1 - a)
        if oa == 0:
            return
        mix = lambda s, d: int(round((s * a + d * A * (1 - a)) / oa))
        self.px[y][x] = (mix(r, R), mix(g, G), mix(b, B), int(round(oa * 255)))

    def shape(self, inside, rgba, ss=3):
        """Fills the points where inside(x, y) holds, anti-aliased by supersampling."""
        for y in range(self.h):
            for x in range(self.w):
                n = 0
                for i in range(ss):
                    for j in range(ss):
                        if inside(x + (i + 0.5) / ss, y + (j + 0.5) / ss):
                            n += 1
                if n:
                    self.blend(x, y, rgba, n / (ss * ss))

    def gradient(self, top, bottom):
        t0, t1 = hexrgba(top), hexrgba(bottom)
        for y in range(self.h):
            for x in range(self.w):
                f = (x / max(1, self.w - 1)) * 0.7 + (y / max(1, self.h - 1)) * 0.3
                self.px[y][x] = tuple(int(t0[k] + (t1[k] - t0[k]) * f) for k in range(4))

    def png(self, name):
        raw = b"".join(b"\x00" + b"".join(struct.pack("4B", *p) for p in row) for row in self.px)
        chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
        data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def segment(ax, ay, bx, by, width):
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / float(dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (width / 2.0) ** 2
    return inside


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) <= width / 2.0


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, (w, h) in {"top-background.png": (480, 60), "tipwin-background.png": (350, 60)}.items():
        c = Canvas(w, h)
        c.gradient("#2F6BFF", "#4FB0FF")
        c.png(name)
    states = {"normal": ((255, 255, 255, 255), None), "hover": ((255, 255, 255, 255), (255, 255, 255, 50)),
              "pressed": ((220, 232, 255, 255), (255, 255, 255, 90))}
    for state, (fg, bg) in states.items():
        for glyph in ("close", "min", "setting"):
            c = Canvas(24, 24)
            if bg:
                c.shape(rounded(0, 0, 24, 24, 5), bg)
            if glyph == "close":
                c.shape(segment(7, 7, 17, 17, 2), fg)
                c.shape(segment(17, 7, 7, 17, 2), fg)
            elif glyph == "min":
                c.shape(segment(6, 12, 18, 12, 2), fg)
            else:
                c.shape(ring(12, 12, 5, 2), fg)
                for k in range(8):
                    a = k * math.pi / 4
                    c.shape(segment(12 + 7 * math.cos(a), 12 + 7 * math.sin(a), 12 + 9 * math.cos(a),
                                    12 + 9 * math.sin(a), 2.4), fg)
            c.png("%s-%s.png" % (glyph, state))
    for state, colour in {"normal": "#3798FF", "hover": "#55AAFF", "pressed": "#2A7FE0"}.items():
        c = Canvas(330, 66)
        c.shape(rounded(0, 0, 330, 66, 12), hexrgba(colour), ss=2)
        c.png("login-%s.png" % state)
    for state, colour in {"normal": "#3798FF", "hover": "#55AAFF"}.items():
        c = Canvas(260, 52)
        c.shape(rounded(0, 0, 260, 52, 10), hexrgba(colour), ss=2)
        c.png("small-%s.png" % state)
    for state, colour in {"normal": "#FFFFFF", "hover": "#EEF5FF"}.items():
        c = Canvas(130, 40)
        c.shape(rounded(0, 0, 130, 40, 8), hexrgba("#3798FF"), ss=2)
        c.shape(rounded(2, 2, 128, 38, 6), hexrgba(colour), ss=2)
        c.png("cancel-%s.png" % state)


if __name__ == "__main__":
    main()
