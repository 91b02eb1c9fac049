#!/usr/bin/python3
"""Draws the program's images into resources/ from simple vector shapes.

    /usr/bin/python3 scripts/draw_resources.py [output-folder]

Standard library only: each shape is a signed distance function, rendered with one pixel of
anti-aliasing and composited in order; PNG and ICO files are written by hand (zlib + struct).
"""

import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------------------------- shapes


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - width / 2


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def polyline(points, width):
    segments = list(zip(points, points[1:]))

    def sd(x, y):
        return min(segment_distance(x, y, a[0], a[1], b[0], b[1]) for a, b in segments) - width / 2
    return sd


def polygon(points):
    edges = list(zip(points, points[1:] + points[:1]))

    def sd(x, y):
        inside = False
        d = float("inf")
        for (ax, ay), (bx, by) in edges:
            d = min(d, segment_distance(x, y, ax, ay, bx, by))
            if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
                inside = not inside
        return -d if inside else d
    return sd


def rounded_rect(x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def sd(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r
    return sd


def arc_points(cx, cy, rx, ry, start_deg, end_deg, steps=28):
    return [(cx + rx * math.cos(math.radians(start_deg + (end_deg - start_deg) * i / steps)),
             cy - ry * math.sin(math.radians(start_deg + (end_deg - start_deg) * i / steps)))
            for i in range(steps + 1)]


# ---------------------------------------------------------------------------------- canvas


def hex_colour(text, alpha=255):
    text = text.lstrip("#")
    return (int(text[0:2], 16), int(text[2:4], 16), int(text[4:6], 16), alpha)


class Canvas:
    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]  # premultiplied

    def fill(self, sd, colour, vertical_gradient=None):
        """Paints the shape; `vertical_gradient` (top colour, bottom colour) overrides colour."""
        r0, g0, b0, a0 = colour
        for py in range(self.height):
            y = py + 0.5
            if vertical_gradient:
                t = py / max(1, self.height - 1)
                top, bottom = vertical_gradient
                r0, g0, b0, a0 = [top[i] + (bottom[i] - top[i]) * t for i in range(4)]
            for px in range(self.width):
                coverage = 0.5 - sd(px + 0.5, y)
                if coverage <= 0:
                    continue
                alpha = min(1.0, coverage) * a0 / 255.0
                p = self.pixels[py * self.width + px]
                keep = 1.0 - alpha
                p[0] = r0 / 255.0 * alpha + p[0] * keep
                p[1] = g0 / 255.0 * alpha + p[1] * keep
                p[2] = b0 / 255.0 * alpha + p[2] * keep
                p[3] = alpha + p[3] * keep

    def rgba_rows(self):
        rows = []
        for py in range(self.height):
            row = bytearray()
            for px in range(self.width):
                r, g, b, a = self.pixels[py * self.width + px]
                if a > 0:
                    r, g, b = r / a, g / a, b / a
                row += bytes(int(round(max(0.0, min(1.0, v)) * 255)) for v in (r, g, b, a))
            rows.append(bytes(row))
        return rows

    def png(self):
        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        raw = b"".join(b"\x00" + row for row in self.rgba_rows())
        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(pngs):
    """An ICO file holding PNG images: [(size, png bytes)]."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries = b""
    data = b""
    for size, png in pngs:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


# ---------------------------------------------------------------------------------- letters

# Strokes in a box 0.6 wide and 1 high, y down; each letter is a list of polylines.
LETTERS = {
    "Q": [arc_points(0.3, 0.5, 0.3, 0.5, 0, 360), [(0.36, 0.72), (0.62, 1.02)]],
    "R": [[(0, 1), (0, 0), (0.34, 0)] + arc_points(0.34, 0.25, 0.22, 0.25, 90, -90)[1:] +
          [(0, 0.5)], [(0.26, 0.5), (0.58, 1)]],
    "A": [[(0, 1), (0.3, 0), (0.6, 1)], [(0.11, 0.66), (0.49, 0.66)]],
    "G": [arc_points(0.3, 0.5, 0.3, 0.5, 40, 360), [(0.6, 0.5), (0.34, 0.5)]],
    "E": [[(0.55, 0), (0, 0), (0, 1), (0.55, 1)], [(0, 0.5), (0.45, 0.5)]],
    "N": [[(0, 1), (0, 0), (0.55, 1), (0.55, 0)]],
    "T": [[(0, 0), (0.6, 0)], [(0.3, 0), (0.3, 1)]],
}


def draw_text(canvas, text, x, y, height, stroke, colour, spacing=0.28):
    for ch in text:
        if ch == " ":
            x += height * 0.45
            continue
        for line in LETTERS[ch]:
            points = [(x + px * height, y + py * height) for px, py in line]
            canvas.fill(polyline(points, stroke), colour)
        width = max(px for line in LETTERS[ch] for px, _ in line)
        x += (width + spacing) * height
    return x


# ---------------------------------------------------------------------------------- images

BLUE_TOP = hex_colour("#2f7fd8")
BLUE_BOTTOM = hex_colour("#1b4f9c")
WHITE = hex_colour("#ffffff")
DARK = hex_colour("#1d2a3a")
RED = hex_colour("#d83a34")
ORANGE = hex_colour("#f0a020")
GREEN = hex_colour("#2e9d4a")
INFO_BLUE = hex_colour("#2f7fd8")
GREY = hex_colour("#8a96a3")
PAPER = hex_colour("#f4f6f8")


def emblem(canvas, cx, cy, r):
    """The program's mark: a blue disc with a white orbit ring and a node on it."""
    canvas.fill(circle(cx, cy, r), BLUE_TOP, (BLUE_TOP, BLUE_BOTTOM))
    canvas.fill(ring(cx, cy, r * 0.58, max(1.0, r * 0.14)), WHITE)
    canvas.fill(circle(cx + r * 0.41, cy - r * 0.41, max(1.0, r * 0.17)), WHITE)
    canvas.fill(circle(cx, cy, max(0.8, r * 0.16)), WHITE)


def logo():
    canvas = Canvas(232, 96)
    emblem(canvas, 48, 48, 44)
    end = draw_text(canvas, "QRA", 108, 14, 40, 6.0, DARK)
    draw_text(canvas, "AGENT", 110, 64, 20, 3.2, hex_colour("#2f7fd8"), spacing=0.45)
    assert end < 232
    return canvas.png()


def circle_icon(size):
    canvas = Canvas(size, size)
    emblem(canvas, size / 2, size / 2, size / 2 - 0.5)
    return canvas.png()


def triangle_warning(size):
    canvas = Canvas(size, size)
    s = size
    canvas.fill(polygon([(s * 0.5, s * 0.04), (s * 0.98, s * 0.94), (s * 0.02, s * 0.94)]), ORANGE)
    canvas.fill(polyline([(s * 0.5, s * 0.34), (s * 0.5, s * 0.64)], max(1.2, s * 0.11)), WHITE)
    canvas.fill(circle(s * 0.5, s * 0.79, max(0.7, s * 0.065)), WHITE)
    return canvas.png()


def error_icon(size):
    canvas = Canvas(size, size)
    s = size
    canvas.fill(circle(s / 2, s / 2, s / 2 - 0.3), RED)
    w = max(1.2, s * 0.13)
    canvas.fill(polyline([(s * 0.32, s * 0.32), (s * 0.68, s * 0.68)], w), WHITE)
    canvas.fill(polyline([(s * 0.68, s * 0.32), (s * 0.32, s * 0.68)], w), WHITE)
    return canvas.png()


def info_icon(size):
    canvas = Canvas(size, size)
    s = size
    canvas.fill(circle(s / 2, s / 2, s / 2 - 0.3), INFO_BLUE)
    canvas.fill(circle(s * 0.5, s * 0.28, max(0.7, s * 0.08)), WHITE)
    canvas.fill(polyline([(s * 0.5, s * 0.45), (s * 0.5, s * 0.76)], max(1.2, s * 0.13)), WHITE)
    return canvas.png()


def folder(canvas, s):
    canvas.fill(rounded_rect(s * 0.06, s * 0.16, s * 0.46, s * 0.34, s * 0.05), GREY)
    canvas.fill(rounded_rect(s * 0.06, s * 0.26, s * 0.94, s * 0.86, s * 0.07), GREY)
    canvas.fill(rounded_rect(s * 0.10, s * 0.33, s * 0.90, s * 0.82, s * 0.05),
                hex_colour("#c9d2dc"))


def badge(canvas, s, colour):
    canvas.fill(circle(s * 0.72, s * 0.70, s * 0.28), colour)


def suite_missing(size=16):
    canvas = Canvas(size, size)
    s = size
    folder(canvas, s)
    badge(canvas, s, RED)
    canvas.fill(polyline([(s * 0.60, s * 0.70), (s * 0.84, s * 0.70)], 1.6), WHITE)
    return canvas.png()


def suite_out_of_date(size=16):
    canvas = Canvas(size, size)
    s = size
    folder(canvas, s)
    badge(canvas, s, ORANGE)
    canvas.fill(polyline([(s * 0.72, s * 0.55), (s * 0.72, s * 0.84)], 1.4), WHITE)
    canvas.fill(polyline([(s * 0.62, s * 0.74), (s * 0.72, s * 0.85), (s * 0.82, s * 0.74)], 1.4),
                WHITE)
    return canvas.png()


def suite_up_to_date(size=16):
    canvas = Canvas(size, size)
    s = size
    folder(canvas, s)
    badge(canvas, s, GREEN)
    canvas.fill(polyline([(s * 0.60, s * 0.71), (s * 0.69, s * 0.80), (s * 0.85, s * 0.60)], 1.5),
                WHITE)
    return canvas.png()


def page(canvas, s):
    corner = s * 0.28
    outline = [(s * 0.16, s * 0.06), (s * 0.84 - corner, s * 0.06), (s * 0.84, s * 0.06 + corner),
               (s * 0.84, s * 0.94), (s * 0.16, s * 0.94)]
    canvas.fill(polygon(outline), GREY)
    inner = [(s * 0.22, s * 0.12), (s * 0.78 - corner, s * 0.12), (s * 0.78, s * 0.12 + corner),
             (s * 0.78, s * 0.88), (s * 0.22, s * 0.88)]
    canvas.fill(polygon(inner), PAPER)


def file_added(size=16):
    canvas = Canvas(size, size)
    s = size
    page(canvas, s)
    canvas.fill(polyline([(s * 0.5, s * 0.34), (s * 0.5, s * 0.74)], 2.0), GREEN)
    canvas.fill(polyline([(s * 0.3, s * 0.54), (s * 0.7, s * 0.54)], 2.0), GREEN)
    return canvas.png()


def file_modified(size=16):
    canvas = Canvas(size, size)
    s = size
    page(canvas, s)
    canvas.fill(polyline([(s * 0.32, s * 0.76), (s * 0.70, s * 0.38)], 2.2), ORANGE)
    canvas.fill(polygon([(s * 0.26, s * 0.82), (s * 0.28, s * 0.68), (s * 0.40, s * 0.80)]),
                hex_colour("#7a5a10"))
    return canvas.png()


def file_deleted(size=16):
    canvas = Canvas(size, size)
    s = size
    page(canvas, s)
    canvas.fill(polyline([(s * 0.32, s * 0.38), (s * 0.68, s * 0.74)], 2.0), RED)
    canvas.fill(polyline([(s * 0.68, s * 0.38), (s * 0.32, s * 0.74)], 2.0), RED)
    return canvas.png()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources")
    os.makedirs(out, exist_ok=True)
    images = {
        "QRA_Agent_Logo.png": logo(),
        "QRA-circle-64.png": circle_icon(64),
        "ai_circle_x64-x16.ico": ico([(64, circle_icon(64)), (32, circle_icon(32)),
                                      (16, circle_icon(16))]),
        "exclamation-triangle-solid.png": triangle_warning(32),
        "exclamation-triangle-solid_12.png": triangle_warning(12),
        "ERROR.png": error_icon(12),
        "info-circle-solid.png": info_icon(12),
        "suite-missing.png": suite_missing(),
        "suite-out-of-date.png": suite_out_of_date(),
        "suite-up-to-date.png": suite_up_to_date(),
        "file-added.png": file_added(),
        "file-modified.png": file_modified(),
        "file-deleted.png": file_deleted(),
    }
    for name, data in images.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(name, len(data), "bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
