#!/usr/bin/python3
"""Generate Pelorin's bundled pictures.

Run from anywhere:  /usr/bin/python3 assets/generate.py

Everything is drawn procedurally so the artwork can be regenerated (and
tweaked) without an image editor.  The output is byte-for-byte reproducible:
no randomness, no timestamps, fixed quantiser settings.

Files written next to this script:
  shadow.gif          drop-shadow tile framing the preview square
  button.gif          shrink button, normal look
  button-pressed.gif  shrink button, pressed look
  gradient.bmp        1 px wide window background, stretched horizontally
  pelorin.ico         window icon (32 and 48 px, 8-bit DIB entries)
  pelorin-32.png      hicolor theme icons with real alpha
  pelorin-48.png
"""

import os
import struct
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))

# The window's flat background colour; the shadow tile sits on it.
WINDOW_BG = (142, 171, 255)

# Gradient behind the whole window (top row -> bottom row).
GRADIENT_HEIGHT = 281
GRADIENT_TOP = (142, 171, 255)
GRADIENT_BOTTOM = (93, 139, 198)

# The buttons are placed over gradient rows 220..260, so their corner pixels
# must carry exactly these colours to vanish into the background.
BUTTON_ROW = 220
BUTTON_W, BUTTON_H = 185, 41
BUTTON_BG_TOP = (102, 144, 208)
BUTTON_BG_BOTTOM = (96, 140, 200)

NAVY = (13, 78, 127)
YELLOW = (248, 244, 0)
WHITE = (255, 255, 255)

FONT_CANDIDATES = [
    # Rounded heavy face: reads as friendly and stays legible at 20 px.
    ("/usr/share/fonts/truetype/cwtex/cwyen.ttf", 0),
    # Fallback when cwTeX is not installed.
    ("/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", 3),  # TC face
]


def lerp(a, b, t):
    return a + (b - a) * t


def lerp_rgb(c0, c1, t):
    return tuple(int(round(lerp(x, y, t))) for x, y in zip(c0, c1))


def out(name):
    return os.path.join(HERE, name)


# ---------------------------------------------------------------------------
# Background gradient
# ---------------------------------------------------------------------------

def gradient_rows():
    """Colour of every gradient row.

    A straight line from top to bottom would miss the button corner colours by
    one or two levels, so the ramp is piecewise linear through the button's
    top and bottom rows.  The bends are a fraction of a level per row and do
    not show, while the buttons' corners now match the background exactly.
    """
    knots = [
        (0, GRADIENT_TOP),
        (BUTTON_ROW, BUTTON_BG_TOP),
        (BUTTON_ROW + BUTTON_H - 1, BUTTON_BG_BOTTOM),
        (GRADIENT_HEIGHT - 1, GRADIENT_BOTTOM),
    ]
    rows = []
    for y in range(GRADIENT_HEIGHT):
        for (y0, c0), (y1, c1) in zip(knots, knots[1:]):
            if y0 <= y <= y1:
                rows.append(lerp_rgb(c0, c1, (y - y0) / (y1 - y0)))
                break
    return rows


def make_gradient():
    rows = gradient_rows()
    im = Image.new("RGB", (1, GRADIENT_HEIGHT))
    im.putdata(rows)
    # Pillow writes RGB images as uncompressed 24-bit BMPs with a 40-byte
    # BITMAPINFOHEADER, which every loader understands.
    im.save(out("gradient.bmp"), format="BMP")
    return rows


# ---------------------------------------------------------------------------
# Shadow tile
# ---------------------------------------------------------------------------

SHADOW_SIZE = 108
SQUARE_LO, SQUARE_HI = 1, 100          # inclusive pixel range of the square
SHADOW_DARKEST = (104, 125, 187)
FRAME_LINE = (132, 160, 240)
# Opacity of the shadow for the 6 pixels beyond the square's edge.
SHADOW_FALLOFF = [1.0, 0.74, 0.5, 0.3, 0.15, 0.05]
# Where the shadow emerges from under the square (near its top-right and
# bottom-left corners) it fades in over a shorter run, nearest pixel first,
# as the shadow's edge on the light's side is crisper.
SHADOW_FADE_IN = [0.8, 0.55, 0.3, 0.1]
SHADOW_OFFSET = 5   # how far the shadow is shifted right/down


def shadow_profile(i):
    """Shadow opacity along one axis at pixel index i."""
    start = SQUARE_LO + SHADOW_OFFSET          # first fully shadowed index
    edge = SQUARE_HI + 1                       # darkest row/column
    if edge <= i < edge + len(SHADOW_FALLOFF):
        return SHADOW_FALLOFF[i - edge]
    if start <= i < edge:
        return 1.0
    if start - len(SHADOW_FADE_IN) <= i < start:
        return SHADOW_FADE_IN[start - 1 - i]
    return 0.0


def make_shadow():
    im = Image.new("RGB", (SHADOW_SIZE, SHADOW_SIZE), WINDOW_BG)
    px = im.load()
    for y in range(SHADOW_SIZE):
        vy = shadow_profile(y)
        for x in range(SHADOW_SIZE):
            a = shadow_profile(x) * vy
            if a > 0:
                px[x, y] = lerp_rgb(WINDOW_BG, SHADOW_DARKEST, a)
    # A hairline along the top and left edges gives the tile a faint lit rim.
    for i in range(SHADOW_SIZE):
        px[i, 0] = FRAME_LINE
        px[0, i] = FRAME_LINE
    ImageDraw.Draw(im).rectangle(
        [SQUARE_LO, SQUARE_LO, SQUARE_HI, SQUARE_HI], fill=(0, 0, 255))

    colours = len(im.getcolors(1 << 16))
    # Few colours: an exact palette, no dithering needed.
    p = im.quantize(colors=colours, method=Image.Quantize.MEDIANCUT,
                    dither=Image.Dither.NONE)
    # Keep only the used entries; the GIF writer pads to 32.
    p.putpalette(p.getpalette()[:colours * 3])
    p.save(out("shadow.gif"), format="GIF", optimize=False)
    return colours


# ---------------------------------------------------------------------------
# Buttons
# ---------------------------------------------------------------------------

SS = 4          # supersampling factor for the rounded outlines
RADIUS = 8


def load_font(size):
    for path, index in FONT_CANDIDATES:
        if os.path.exists(path):
            return ImageFont.truetype(path, size, index=index)
    sys.exit("no usable CJK font found")


def rounded_mask(w, h, inset, radius):
    """Anti-aliased mask of a rounded rectangle shrunk by `inset` pixels."""
    big = Image.new("L", (w * SS, h * SS), 0)
    r = max(radius - inset, 0) * SS
    ImageDraw.Draw(big).rounded_rectangle(
        [inset * SS, inset * SS, (w - inset) * SS - 1, (h - inset) * SS - 1],
        radius=r, fill=255)
    return big.resize((w, h), Image.Resampling.BOX)


def vertical_ramp(w, h, c0, c1, y0=0, y1=None):
    """Image whose rows go from c0 at row y0 to c1 at row y1 (clamped)."""
    if y1 is None:
        y1 = h - 1
    im = Image.new("RGB", (w, h))
    d = ImageDraw.Draw(im)
    for y in range(h):
        t = min(max((y - y0) / max(y1 - y0, 1), 0.0), 1.0)
        d.line([(0, y), (w - 1, y)], fill=lerp_rgb(c0, c1, t))
    return im


def draw_label(im):
    """Draw the two-colour caption centred on the button.

    cwTeX Yen is a fairly light rounded face; a 2 px navy rim alone would
    eat most of its white.  So the glyphs are first fattened by a quarter
    pixel in their own colour and a 1.75 px navy rim goes around that, 2 px
    out from the bare glyph in all.  Any fatter and the dense 圖 and 縮 clog.
    Everything is drawn at 4x and reduced, which keeps stroke ends round.
    """
    fatten, rim = 1, 7                 # in 4x pixels
    outer = fatten + rim
    parts = [("確定", YELLOW), ("縮小所有圖形", WHITE)]
    gap = 6 * SS
    w, h = im.width * SS, im.height * SS
    ink = Image.new("RGB", (w, h), NAVY)
    mask = Image.new("L", (w, h), 0)
    di, dm = ImageDraw.Draw(ink), ImageDraw.Draw(mask)
    # 22 px suits cwTeX Yen, whose glyphs sit well inside the em; a face
    # with full-em glyphs (the Noto fallback) is stepped down until the line
    # leaves a few pixels of body either side.
    for size in range(22, 11, -1):
        font = load_font(size * SS)
        widths = [dm.textlength(t, font=font) for t, _ in parts]
        total = sum(widths) + gap * (len(parts) - 1) + 2 * outer
        if total <= w - 12 * SS:
            break
    boxes = [font.getbbox(t, stroke_width=outer) for t, _ in parts]
    x = (w - total) / 2 + outer
    # Centre the ink of the whole line, not the font's ascent box, so the
    # characters sit in the optical middle of the button.
    top = min(b[1] for b in boxes)
    bottom = max(b[3] for b in boxes)
    y = (h - (bottom - top)) / 2 - top
    # Snap to whole output pixels so the reduction lands on the same grid.
    y = round(y / SS) * SS
    for (text, colour), tw in zip(parts, widths):
        xx = round(x / SS) * SS
        dm.text((xx, y), text, font=font, fill=255,
                stroke_width=outer, stroke_fill=255)
        di.text((xx, y), text, font=font, fill=colour,
                stroke_width=fatten, stroke_fill=colour)
        x += tw + gap
    ink = ink.resize(im.size, Image.Resampling.BOX)
    mask = mask.resize(im.size, Image.Resampling.BOX)
    im.paste(ink, (0, 0), mask)


def make_button(name, outline_px, highlight, body_top, body_bottom):
    w, h = BUTTON_W, BUTTON_H
    im = vertical_ramp(w, h, BUTTON_BG_TOP, BUTTON_BG_BOTTOM)
    # Layers from the outside in: navy rim, highlight hairline, body ramp.
    im.paste(Image.new("RGB", (w, h), NAVY), (0, 0),
             rounded_mask(w, h, 0, RADIUS))
    im.paste(Image.new("RGB", (w, h), highlight), (0, 0),
             rounded_mask(w, h, outline_px, RADIUS))
    body_inset = outline_px + 1
    body = vertical_ramp(w, h, body_top, body_bottom,
                         body_inset, h - 1 - body_inset)
    im.paste(body, (0, 0), rounded_mask(w, h, body_inset, RADIUS))
    draw_label(im)
    p = im.quantize(colors=256, method=Image.Quantize.MEDIANCUT,
                    dither=Image.Dither.NONE)
    p.save(out(name), format="GIF", optimize=False)
    return im


# ---------------------------------------------------------------------------
# Icon
# ---------------------------------------------------------------------------

ICON_SIZES = (32, 48)
TILT = 30   # degrees, counter-clockwise


def glossy_window(w, h, title_part=28):
    """RGBA picture of a little window: blue frame and title bar, white pane.

    Drawn at the caller's (already supersampled) resolution.
    """
    # Never thinner than one output pixel, or the frame turns grey mush.
    border = max(w // 20, SS + 1)
    radius = max(w // 10, 3)
    rim = max(w // 40, 2)          # dark edge that keeps the shape crisp
    title = h * title_part // 100
    win = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    full = Image.new("L", (w, h), 0)
    ImageDraw.Draw(full).rounded_rectangle([0, 0, w - 1, h - 1],
                                           radius=radius, fill=255)
    inner = Image.new("L", (w, h), 0)
    ImageDraw.Draw(inner).rounded_rectangle(
        [rim, rim, w - 1 - rim, h - 1 - rim],
        radius=max(radius - rim, 1), fill=255)
    win.paste(Image.new("RGBA", (w, h), (8, 30, 120, 255)), (0, 0), full)
    # Frame and title bar: deep blue going brighter below the title bar.
    frame = vertical_ramp(w, h, (16, 56, 200), (50, 120, 250),
                          0, title).convert("RGBA")
    win.paste(frame, (0, 0), inner)
    # Gloss: a white sheen over the top of the title bar, fading out
    # before its middle so the bar itself stays a strong blue.
    sheen = vertical_ramp(w, h, (170, 170, 170), (0, 0, 0),
                          rim, title * 55 // 100).convert("L")
    win.paste(Image.new("RGBA", (w, h), (255, 255, 255, 255)), (0, 0),
              ImageChops.multiply(sheen, inner))
    # White pane with a faint blue sheen towards the bottom.
    pane_box = [border, title, w - 1 - border, h - 1 - border]
    pane = vertical_ramp(w, h, (255, 255, 255), (200, 225, 255),
                         title, h - 1 - border).convert("RGBA")
    pmask = Image.new("L", (w, h), 0)
    ImageDraw.Draw(pmask).rounded_rectangle(
        pane_box, radius=max(radius - border, 1), fill=255)
    win.paste(pane, (0, 0), pmask)
    # Diagonal glare across the pane, the classic glossy touch.
    glare = Image.new("L", (w, h), 0)
    ImageDraw.Draw(glare).polygon(
        [(pane_box[0], pane_box[1]),
         (pane_box[0] + w * 45 // 100, pane_box[1]),
         (pane_box[0], pane_box[1] + (h - title) * 70 // 100)], fill=110)
    glare = ImageChops.multiply(glare, pmask)
    win.paste(Image.new("RGBA", (w, h), (225, 238, 255, 255)), (0, 0),
              glare)
    # Three title-bar buttons as white dots on the right; on a window this
    # small they would only be noise.
    if w < 100:
        return win
    d = ImageDraw.Draw(win)
    dot = max(title // 4, 2)
    cy = title // 2 + border // 2
    for k in range(3):
        cx = w - border - radius - k * dot * 2
        d.ellipse([cx - dot // 2, cy - dot // 2, cx + dot // 2, cy + dot // 2],
                  fill=(255, 255, 255, 230))
    return win


def icon_master(size):
    """Full-alpha icon art at `size` px, drawn 4x larger and reduced.

    The small window is set into the big one's pane before the pair is
    tilted, so both share one rotation and the little one stays snugly in
    the lower right corner.
    """
    s = size * SS
    bw, bh = s * 77 // 100, s * 58 // 100
    big = glossy_window(bw, bh)
    sw, sh = bw * 50 // 100, bh * 50 // 100
    # A taller title bar keeps the little one's blue band readable at 32 px.
    small = glossy_window(sw, sh, 36)
    margin = max(bw // 14, SS)
    pos = (bw - sw - margin, bh - sh - margin)
    big.alpha_composite(small, pos)
    big = big.rotate(TILT, resample=Image.Resampling.BICUBIC, expand=True)
    canvas = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    canvas.alpha_composite(big, ((s - big.width) // 2, (s - big.height) // 2))
    return canvas.resize((size, size), Image.Resampling.LANCZOS)


def icon_indexed(rgba):
    """Reduce to <=255 opaque colours plus one transparent index.

    Returns (palette list of 256 RGB tuples, index list, opaque flags).
    Index 255 is black: with the AND bit set, black XOR leaves the screen
    untouched, which is what a classic icon needs for transparent pixels.
    """
    pixels = list(rgba.getdata())
    opaque = [p[3] >= 128 for p in pixels]
    solid = [p[:3] for p, o in zip(pixels, opaque) if o]
    strip = Image.new("RGB", (len(solid), 1))
    strip.putdata(solid)
    q = strip.quantize(colors=255, method=Image.Quantize.MEDIANCUT,
                       dither=Image.Dither.NONE)
    flat = q.getpalette()[:255 * 3]
    flat += [0] * (255 * 3 - len(flat))
    palette = [tuple(flat[i:i + 3]) for i in range(0, 255 * 3, 3)]
    palette.append((0, 0, 0))
    it = iter(q.getdata())
    indices = [next(it) if o else 255 for o in opaque]
    return palette, indices, opaque


def ico_dib(size, palette, indices, opaque):
    """One classic ICO entry: BITMAPINFOHEADER, palette, XOR and AND maps."""
    xor_stride = (size + 3) & ~3
    and_stride = ((size + 31) // 32) * 4
    xor = bytearray()
    andm = bytearray()
    for y in range(size - 1, -1, -1):        # DIBs are stored bottom-up
        row = indices[y * size:(y + 1) * size]
        xor += bytes(row) + b"\0" * (xor_stride - size)
        bits = bytearray(and_stride)
        for x in range(size):
            if not opaque[y * size + x]:
                bits[x >> 3] |= 0x80 >> (x & 7)
        andm += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0,
                         len(xor) + len(andm), 0, 0, 256, 0)
    pal = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in palette)
    return header + pal + bytes(xor) + bytes(andm)


def make_icon():
    entries = []
    masters = {}
    for size in ICON_SIZES:
        master = icon_master(size)
        masters[size] = master
        master.save(out("pelorin-%d.png" % size), format="PNG", optimize=True)
        palette, indices, opaque = icon_indexed(master)
        entries.append((size, ico_dib(size, palette, indices, opaque)))
    data = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    blobs = b""
    for size, dib in entries:
        # Colour count 0 means "256 or more" for an 8-bit entry.
        data += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(dib),
                            offset + len(blobs))
        blobs += dib
    with open(out("pelorin.ico"), "wb") as f:
        f.write(data + blobs)
    return masters


def main():
    rows = make_gradient()
    print("gradient row %d: %s  row %d: %s" % (
        BUTTON_ROW, rows[BUTTON_ROW],
        BUTTON_ROW + BUTTON_H - 1, rows[BUTTON_ROW + BUTTON_H - 1]))
    print("shadow.gif colours:", make_shadow())
    make_button("button.gif", 1, (181, 246, 246), (67, 228, 229),
                (16, 179, 192))
    make_button("button-pressed.gif", 2, (222, 255, 255), (0, 254, 255),
                (0, 218, 243))
    make_icon()


if __name__ == "__main__":
    main()
