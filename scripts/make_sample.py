#!/usr/bin/python3
"""Makes a folder of sample pictures, one or more of every kind Pelorin
converts: JPEG, GIF, BMP and WMF, with lower- and upper-case endings.

Usage: make_sample.py FOLDER
"""

import math
import os
import struct
import sys

from PIL import Image, ImageDraw


def landscape(width, height):
    """A sky-to-grass picture with a sun, so a shrunk copy is recognisable."""
    img = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(img)
    horizon = height * 2 // 3
    for y in range(height):
        if y < horizon:
            t = y / horizon
            colour = (int(90 + 100 * t), int(150 + 70 * t), 255)
        else:
            t = (y - horizon) / (height - horizon)
            colour = (int(60 - 30 * t), int(170 - 60 * t), int(60 - 30 * t))
        draw.line([(0, y), (width, y)], fill=colour)
    r = min(width, height) // 8
    cx, cy = width * 3 // 4, height // 4
    draw.ellipse([cx - r, cy - r, cx + r, cy + r], fill=(255, 220, 60))
    return img


def wmf_record(function, *words):
    return struct.pack("<IH", 3 + len(words), function) + struct.pack("<%dh" % len(words), *words)


def colorref(r, g, b):
    """A COLORREF as two 16-bit words, low word first."""
    value = r | (g << 8) | (b << 16)
    return (value & 0xFFFF) - (0x10000 if value & 0x8000 else 0), value >> 16


def write_wmf(path, width=400, height=300):
    """A placeable metafile: a filled background, a rectangle, an ellipse and
    a star-shaped polygon, in logical units of one pixel at 96 dpi."""
    records = [
        wmf_record(0x020B, 0, 0),                 # SETWINDOWORG y, x
        wmf_record(0x020C, height, width),        # SETWINDOWEXT y, x
    ]
    objects = 0

    def brush(r, g, b):
        nonlocal objects
        records.append(wmf_record(0x02FC, 0, *colorref(r, g, b), 0))  # CREATEBRUSHINDIRECT solid
        records.append(wmf_record(0x012D, objects))                   # SELECTOBJECT
        objects += 1

    records.append(wmf_record(0x02FA, 0, 2, 0, *colorref(20, 20, 80)))  # CREATEPENINDIRECT solid, 2 wide
    records.append(wmf_record(0x012D, objects))
    objects += 1
    brush(250, 240, 200)
    records.append(wmf_record(0x041B, height, width, 0, 0))              # RECTANGLE b, r, t, l
    brush(200, 40, 40)
    records.append(wmf_record(0x041B, 260, 180, 40, 30))
    brush(40, 120, 220)
    records.append(wmf_record(0x0418, 250, 370, 60, 200))                # ELLIPSE b, r, t, l
    brush(250, 200, 0)
    star = []
    for i in range(10):
        angle = math.pi / 2 + i * math.pi / 5
        radius = 70 if i % 2 == 0 else 28
        star += [int(285 + radius * math.cos(angle)), int(155 - radius * math.sin(angle))]
    records.append(wmf_record(0x0324, 10, *star))                        # POLYGON n, points
    records.append(struct.pack("<IH", 3, 0))                             # EOF

    body = b"".join(records)
    header_words = 9
    total_words = header_words + len(body) // 2
    max_record = max(struct.unpack_from("<I", r)[0] for r in records)
    header = struct.pack("<HHHIHIH", 1, header_words, 0x0300, total_words, objects, max_record, 0)
    placeable = struct.pack("<IHhhhhHI", 0x9AC6CDD7, 0, 0, 0, width, height, 96, 0)
    checksum = 0
    for (word,) in struct.iter_unpack("<H", placeable):
        checksum ^= word
    with open(path, "wb") as out:
        out.write(placeable + struct.pack("<H", checksum) + header + body)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)

    def at(name):
        return os.path.join(folder, name)

    landscape(1600, 1000).save(at("holiday.jpg"), quality=90)
    landscape(800, 1200).save(at("PORTRAIT.JPG"), quality=85, progressive=True)
    landscape(320, 240).save(at("chart.bmp"))
    landscape(200, 200).convert("P", palette=Image.ADAPTIVE, colors=16).save(at("sixteen.BMP"))
    logo = landscape(240, 160).convert("P", palette=Image.ADAPTIVE, colors=64)
    logo.save(at("logo.gif"), transparency=0)
    landscape(120, 90).convert("P", palette=Image.ADAPTIVE).save(at("ICON.GIF"))
    write_wmf(at("drawing.wmf"))
    with open(at("readme.txt"), "w") as note:
        note.write("Pelorin converts the pictures of this folder; this note is left alone.\n")
    print("Sample pictures in", folder)


if __name__ == "__main__":
    main()
