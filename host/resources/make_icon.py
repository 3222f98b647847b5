#!/usr/bin/env python3
"""Draws the application icon (the mark, white on an accent tile) into a multi-size .ico.

Usage: make_icon.py OUT.ico

The mark is the same outline and stroke the alarm card paints, in its 48-unit design space.
Sizes up to 128 are 32-bit DIBs with an AND mask (every Windows version reads those); 256 is
a PNG, as Windows expects for the large size.
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
ACCENT = (0x0B, 0x5F, 0xD0)
MARK = (0xFF, 0xFF, 0xFF)
SUB_ROWS = 8  # vertical samples per pixel; horizontal coverage is computed exactly


def quad(p0, c, p1, steps=8):
    return [((1 - t) ** 2 * p0[0] + 2 * (1 - t) * t * c[0] + t * t * p1[0],
             (1 - t) ** 2 * p0[1] + 2 * (1 - t) * t * c[1] + t * t * p1[1])
            for t in (i / steps for i in range(1, steps + 1))]


def mark_outline():
    pts = [(24, 0), (2.236, 43.528)]
    pts += quad(pts[-1], (0, 48), (5, 48))
    pts.append((43, 48))
    pts += quad(pts[-1], (48, 48), (45.764, 43.528))
    pts += [(31, 14), (24.6, 17.2), (35.606, 39.211)]
    pts += quad(pts[-1], (36.5, 41), (34.5, 41))
    pts.append((13.5, 41))
    pts += quad(pts[-1], (11.5, 41), (12.394, 39.211))
    pts.append((28, 8))
    return pts


def stroke(a, b, width):
    # A butt-ended stroke is the rectangle around the segment.
    dx, dy = b[0] - a[0], b[1] - a[1]
    length = (dx * dx + dy * dy) ** 0.5
    nx, ny = -dy / length * width / 2, dx / length * width / 2
    return [(a[0] + nx, a[1] + ny), (b[0] + nx, b[1] + ny), (b[0] - nx, b[1] - ny), (a[0] - nx, a[1] - ny)]


def rounded_square(size, radius, steps=12):
    import math
    pts = []
    corners = ((size - radius, radius, -90), (size - radius, size - radius, 0),
               (radius, size - radius, 90), (radius, radius, 180))
    for cx, cy, start in corners:
        for i in range(steps + 1):
            a = math.radians(start + 90 * i / steps)
            pts.append((cx + radius * math.cos(a), cy + radius * math.sin(a)))
    return pts


def spans(polygon, y):
    """Inside intervals of a polygon on the horizontal line y (non-zero winding)."""
    crossings = []
    n = len(polygon)
    for i in range(n):
        (x0, y0), (x1, y1) = polygon[i], polygon[(i + 1) % n]
        if (y0 <= y < y1) or (y1 <= y < y0):
            x = x0 + (y - y0) * (x1 - x0) / (y1 - y0)
            crossings.append((x, 1 if y1 > y0 else -1))
    crossings.sort()
    result, winding, start = [], 0, 0.0
    for x, d in crossings:
        if winding == 0:
            start = x
        winding += d
        if winding == 0:
            result.append((start, x))
    return result


def union(intervals):
    merged = []
    for a, b in sorted(intervals):
        if merged and a <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    return merged


def coverage(polygons, size):
    cov = [[0.0] * size for _ in range(size)]
    for py in range(size):
        row = cov[py]
        for s in range(SUB_ROWS):
            y = py + (s + 0.5) / SUB_ROWS
            for a, b in union([iv for poly in polygons for iv in spans(poly, y)]):
                a, b = max(a, 0.0), min(b, float(size))
                if b <= a:
                    continue
                ia, ib = int(a), int(b)
                if ia == ib:
                    row[ia] += (b - a) / SUB_ROWS
                    continue
                row[ia] += (ia + 1 - a) / SUB_ROWS
                for x in range(ia + 1, min(ib, size)):
                    row[x] += 1.0 / SUB_ROWS
                if ib < size:
                    row[ib] += (b - ib) / SUB_ROWS
    return [[min(v, 1.0) for v in r] for r in cov]


def render(size):
    """Rows of straight (non-premultiplied) RGBA tuples, top row first."""
    tile = rounded_square(size, size * 0.22)
    scale = size * 0.62 / 48
    offset = (size - 48 * scale) / 2
    place = lambda pts: [(offset + x * scale, offset + y * scale) for x, y in pts]
    mark = [place(mark_outline()), place(stroke((23, 34), (46, 21), 3.4))]
    tile_cov, mark_cov = coverage([tile], size), coverage(mark, size)
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            m = min(mark_cov[y][x], tile_cov[y][x])
            colour = tuple(round(ACCENT[i] + (MARK[i] - ACCENT[i]) * m) for i in range(3))
            row.append(colour + (round(tile_cov[y][x] * 255),))
        rows.append(row)
    return rows


def dib(rows, size):
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b''.join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + xor + bytes(mask)


def png(rows, size):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    raw = b''.join(b'\x00' + bytes(c for px in row for c in px) for row in rows)
    return (b'\x89PNG\r\n\x1a\n'
            + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def main():
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(rows, size) if size >= 256 else dib(rows, size)))
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(data for _, data in images)
    with open(sys.argv[1], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
