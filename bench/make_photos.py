#!/usr/bin/python3
"""Makes a folder of photograph-sized JPEGs for the benchmark: sizes from
2560 x 1600 to 5120 x 2880, with gradients, shapes and grain, so they
compress like photographs rather than like flat colour.

Usage: make_photos.py FOLDER [COUNT]   (default 200)
"""

import os
import random
import sys
from multiprocessing import Pool

from PIL import Image, ImageDraw, ImageFilter

SIZES = [(2560, 1600), (3200, 2000), (3840, 2160), (4032, 3024), (5120, 2880)]


def make(args):
    folder, index = args
    rng = random.Random(index)
    width, height = SIZES[index % len(SIZES)]
    small = Image.new("RGB", (width // 8, height // 8))
    draw = ImageDraw.Draw(small)
    top = tuple(rng.randrange(256) for _ in range(3))
    bottom = tuple(rng.randrange(256) for _ in range(3))
    for y in range(small.height):
        t = y / small.height
        draw.line([(0, y), (small.width, y)], fill=tuple(int(a + (b - a) * t) for a, b in zip(top, bottom)))
    for _ in range(40):
        x, y = rng.randrange(small.width), rng.randrange(small.height)
        r = rng.randrange(4, small.width // 6)
        draw.ellipse([x - r, y - r, x + r, y + r], fill=tuple(rng.randrange(256) for _ in range(3)))
    picture = small.filter(ImageFilter.GaussianBlur(2)).resize((width, height), Image.BICUBIC)
    grain = Image.effect_noise((width, height), 24).convert("RGB")
    picture = Image.blend(picture, grain, 0.12)
    picture.save(os.path.join(folder, "photo%03d.jpg" % index), quality=88)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 200
    os.makedirs(folder, exist_ok=True)
    with Pool() as pool:
        pool.map(make, [(folder, i) for i in range(count)])
    print("%d photographs in %s" % (count, folder))


if __name__ == "__main__":
    main()
