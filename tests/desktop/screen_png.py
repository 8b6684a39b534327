#!/usr/bin/env python3
# Writes Xvfb's screen (the XWD file that "Xvfb -fbdir DIR" keeps as
# DIR/Xvfb_screen0, 24-bit depth, 32 bits a pixel) as a PNG, cut to what is
# drawn on the black root window.
#   screen_png.py DIR/Xvfb_screen0 OUT.png
import struct
import sys
import zlib

raw = open(sys.argv[1], "rb").read()
header = struct.unpack(">25I", raw[:100])
header_size, w, h, bpl, ncolors = header[0], header[4], header[5], header[12], header[19]
pix = raw[header_size + ncolors * 12:]
rows = [pix[y * bpl:y * bpl + w * 4] for y in range(h)]
drawn = [y for y in range(h) if rows[y].count(0) != len(rows[y])]
if not drawn:
    sys.exit("nothing drawn on the screen")
y0, y1 = drawn[0], drawn[-1] + 1
x0, x1 = w, 0
for y in range(y0, y1):
    r = rows[y]
    for x in range(w):
        if r[x * 4:x * 4 + 3] != b"\0\0\0":
            x0 = min(x0, x)
            break
    for x in range(w - 1, -1, -1):
        if r[x * 4:x * 4 + 3] != b"\0\0\0":
            x1 = max(x1, x + 1)
            break
out = []
for y in range(y0, y1):
    line = rows[y][x0 * 4:x1 * 4]
    rgb = bytearray(len(line) // 4 * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
    out.append(b"\0" + bytes(rgb))


def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)


with open(sys.argv[2], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", x1 - x0, y1 - y0, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(out), 6)) + chunk(b"IEND", b""))
print("%s: %dx%d" % (sys.argv[2], x1 - x0, y1 - y0))
