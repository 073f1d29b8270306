/*
 * Holds a table of shell recipes, each making one picture with some other program's encoder, and
 * the commands that prepare the source pictures they share. Those preparing commands run first, in
 * the same folder, because most recipes read photo.png, dune.ppm or their variants from it by bare
 * name. The recipes themselves may then run side by side and in no set order, so a recipe takes
 * its input from the prepared files, from the environment's photographs and sources, or from what
 * its own commands made earlier, not from another recipe's output. The tests walk the table by
 * index and look up what happened by file name.
 */
#include "recipes.h"

namespace real_encoders {

namespace {

// Small pictures are 203 × 151: odd sizes, so rows end in padding and JPEG
// blocks are cut, and large enough that every row is reduced, never
// enlarged (enlarging filters differ by design).
constexpr QSize kSmall{203, 151};
// Whole JPEG blocks (16 × 16 at 4:2:0), which jpegtran turns losslessly;
// the orientation rows store it or its transpose, and a viewer shows it.
constexpr QSize kWhole{208, 144};

// Opens a shell word in single quotes that the row's own literal must close: adjacent literals are
// joined, so PILLOW "Image.open(\"photo.png\").save(\"v3-24-pillow.bmp\")'" becomes python3 -c
// 'from PIL import Image; Image.open("photo.png").save("v3-24-pillow.bmp")'. It has to be a macro,
// as a constexpr pointer would not join with the literal after it. The Python inside keeps to
// double quotes, since a single quote would end the word early, and the shell expands no $LADYBIRD
// or $DUNE there, which is why these rows open the prepared files by name.
#define PILLOW "python3 -c 'from PIL import Image; "

// One GIMP run makes all its rows' files (gimp_bmp.scm): it takes seconds
// to start.
constexpr const char *kGimpBmp =
    "gimp-console -i -n -d -f --no-shm -b \"$(cat \"$SOURCES/gimp_bmp.scm\")\" -b \"(gimp-quit 0)\"";

// A row gives its label, the file it leaves, the size measuring must return, and its commands;
// then, where needed, another picture to take the reference from (nullptr for the file itself) and
// a bound of its own. The size is the upright one: o6.jpg is stored 144 × 208, turned by jpegtran,
// yet lists 208 × 144. The "!" in a size makes ImageMagick ignore the aspect ratio, without which
// the photograph's own shape would decide one side and the size check would fail. File names must
// differ, as results are kept by them; j-420.jpg is also used by the mirrored-picture test.
const std::vector<Recipe> kRecipes = {
    // The large pictures.
    {"BMP: V5 32-bit alpha mask 1600 x 1000, ImageMagick",
     "big-alpha.bmp",
     {1600, 1000},
     "convert \"$LADYBIRD\" -resize 1600x1000! \\( -size 1600x1000 gradient:white-black \\) -alpha off "
     "-compose CopyOpacity -composite BMP:big-alpha.bmp"},
    {"BMP: V5 24-bit 720 x 1440, ImageMagick",
     "tall.bmp",
     {720, 1440},
     "convert \"$DUNE\" -resize 720x1440! -type TrueColor BMP:tall.bmp"},
    {"BMP: V5 24-bit 5120 x 2880, ImageMagick",
     "5k.bmp",
     {5120, 2880},
     "convert \"$LADYBIRD\" -resize 5120x2880! -type TrueColor BMP:5k.bmp"},
    {"BMP: V5 24-bit 12000 x 8000 (288 MB), ImageMagick",
     "scan.bmp",
     {12000, 8000},
     "convert \"$LADYBIRD\" -scale 12000x8000! -type TrueColor BMP:scan.bmp"},
    {"JPEG: 12000 x 9000, ImageMagick",
     "huge.jpg",
     {12000, 9000},
     "convert \"$DUNE\" -scale 12000x9000! -quality 90 huge.jpg"},
    {"GIF: 8000 x 8000, GraphicsMagick",
     "huge.gif",
     {8000, 8000},
     // Sampled up from a quantised picture, so that no 64-megapixel
     // quantisation is needed.
     "gm convert \"$LADYBIRD\" -resize 1000x1000! -colors 256 huge-seed.gif && "
     "gm convert huge-seed.gif -sample 8000x8000! huge.gif"},

    // BMP: the core (OS/2) header.
    {"BMP: core (OS/2) 24-bit, netpbm", "core-24.bmp", kSmall, "ppmtobmp -os2 -bpp 24 photo.ppm > core-24.bmp"},
    {"BMP: core (OS/2) 24-bit, ImageMagick", "core-24-im.bmp", kSmall, "convert photo.png BMP2:core-24-im.bmp"},
    {"BMP: core (OS/2) 8-bit, GraphicsMagick", "core-8.bmp", kSmall,
     "gm convert photo.png -colors 256 BMP2:core-8.bmp"},
    {"BMP: core (OS/2) 4-bit, netpbm", "core-4.bmp", kSmall,
     "pnmquant 16 photo.ppm | ppmtobmp -os2 -bpp 4 > core-4.bmp"},
    {"BMP: core (OS/2) 1-bit dithered, netpbm", "core-1.bmp", kSmall,
     "ppmtopgm photo.ppm | pamditherbw | ppmtobmp -os2 -bpp 1 > core-1.bmp"},

    // BMP: the 40-byte header.
    {"BMP: V3 1-bit dithered, Pillow", "v3-1-pillow.bmp", kSmall,
     PILLOW "Image.open(\"photo.png\").convert(\"1\").save(\"v3-1-pillow.bmp\")'"},
    {"BMP: V3 1-bit threshold, netpbm", "v3-1.bmp", kSmall,
     "ppmtopgm photo.ppm | pamthreshold | ppmtobmp -bpp 1 > v3-1.bmp"},
    {"BMP: V3 4-bit, netpbm", "v3-4.bmp", kSmall, "pnmquant 16 photo.ppm | ppmtobmp -bpp 4 > v3-4.bmp"},
    {"BMP: V3 4-bit, ImageMagick", "v3-4-im.bmp", kSmall,
     "convert photo.png -colors 16 -compress None BMP3:v3-4-im.bmp"},
    {"BMP: V3 8-bit, netpbm", "v3-8.bmp", kSmall, "pnmquant 256 photo.ppm | ppmtobmp -bpp 8 > v3-8.bmp"},
    {"BMP: V3 8-bit adaptive palette, Pillow", "v3-8-pillow.bmp", kSmall,
     PILLOW "Image.open(\"photo.png\").convert(\"P\", palette=Image.ADAPTIVE).save(\"v3-8-pillow.bmp\")'"},
    {"BMP: V3 8-bit greyscale, Pillow", "v3-8-grey.bmp", kSmall,
     PILLOW "Image.open(\"dune.ppm\").convert(\"L\").save(\"v3-8-grey.bmp\")'"},
    {"BMP: V3 RLE8, ImageMagick", "v3-rle8-im.bmp", kSmall,
     "convert photo.png -colors 256 -compress RLE BMP3:v3-rle8-im.bmp"},
    {"BMP: V3 RLE8 204 wide (no padding), ImageMagick",
     "v3-rle8-even.bmp",
     {204, 151},
     "convert \"$LADYBIRD\" -resize 204x151! -colors 256 -compress RLE BMP3:v3-rle8-even.bmp"},
    {"BMP: V3 RLE8, GraphicsMagick", "v3-rle8-gm.bmp", kSmall,
     "gm convert dune.ppm -colors 256 -compress RLE BMP3:v3-rle8-gm.bmp"},
    {"BMP: V3 RLE8, Java ImageIO", "v3-rle8-java.bmp", kSmall,
     "java -cp \"$IMAGEIO_BMP\" ImageIoBmp photo-256.png v3-rle8-java.bmp rle8"},
    {"BMP: V3 16-bit 565 bit fields, Java ImageIO", "v3-565.bmp", kSmall,
     "java -cp \"$IMAGEIO_BMP\" ImageIoBmp photo.png v3-565.bmp bitfields-565"},
    {"BMP: V3 32-bit bit fields, Java ImageIO", "v3-32-bitfields.bmp", kSmall,
     "java -cp \"$IMAGEIO_BMP\" ImageIoBmp dune.png v3-32-bitfields.bmp bitfields-32"},
    {"BMP: V3 24-bit top-down, Java ImageIO", "v3-top-down.bmp", kSmall,
     "java -cp \"$IMAGEIO_BMP\" ImageIoBmp dune.png v3-top-down.bmp top-down-24"},
    {"BMP: V3 24-bit, netpbm", "v3-24.bmp", kSmall, "ppmtobmp -bpp 24 dune.ppm > v3-24.bmp"},
    {"BMP: V3 24-bit, Pillow", "v3-24-pillow.bmp", kSmall,
     PILLOW "Image.open(\"photo.png\").save(\"v3-24-pillow.bmp\")'"},
    {"BMP: V3 32-bit opaque, Pillow", "v3-32-pillow.bmp", kSmall,
     PILLOW "Image.open(\"dune.ppm\").convert(\"RGBA\").save(\"v3-32-pillow.bmp\")'"},

    // BMP: the 56-, 108- and 124-byte headers.
    {"BMP: 56-byte header 32-bit alpha mask, GIMP", "gimp-argb32.bmp", kSmall, kGimpBmp},
    {"BMP: V5 RLE4, GIMP", "gimp-rle4.bmp", kSmall, kGimpBmp},
    {"BMP: V5 RLE4 204 wide (no padding), GIMP", "gimp-rle4-even.bmp", {204, 151}, kGimpBmp},
    {"BMP: V4 1-bit, GraphicsMagick", "v4-1.bmp", kSmall, "gm convert photo.png -monochrome v4-1.bmp"},
    {"BMP: V4 4-bit, GraphicsMagick", "v4-4.bmp", kSmall, "gm convert photo.png -colors 16 v4-4.bmp"},
    {"BMP: V4 RLE8 (its 8-bit default), GraphicsMagick", "v4-8.bmp", kSmall,
     "gm convert dune.ppm -colors 256 v4-8.bmp"},
    {"BMP: V4 24-bit, GraphicsMagick", "v4-24.bmp", kSmall, "gm convert photo.png v4-24.bmp"},
    {"BMP: V4 32-bit alpha mask, GraphicsMagick", "v4-32-alpha.bmp", kSmall,
     "gm convert photo-alpha.png v4-32-alpha.bmp"},
    {"BMP: V5 16-bit 565 bit fields, ImageMagick", "v5-565.bmp", kSmall,
     "convert dune.ppm -define bmp:subtype=RGB565 BMP:v5-565.bmp"},
    {"BMP: V5 16-bit 555 bit fields, ImageMagick", "v5-555.bmp", kSmall,
     "convert photo.png -define bmp:subtype=RGB555 BMP:v5-555.bmp"},
    {"BMP: V5 16-bit 1555 alpha mask, ImageMagick", "v5-1555.bmp", kSmall,
     "convert photo-alpha.png -define bmp:subtype=ARGB1555 BMP:v5-1555.bmp"},
    {"BMP: V5 24-bit, ImageMagick", "v5-24.bmp", kSmall, "convert dune.ppm BMP:v5-24.bmp"},
    {"BMP: V5 32-bit alpha mask, ImageMagick", "v5-32-alpha.bmp", kSmall,
     "convert photo-alpha.png BMP:v5-32-alpha.bmp"},
    {"BMP: V3 24-bit 1 x 1, ImageMagick", "one.bmp", {1, 1}, "convert photo.png -resize 1x1! BMP3:one.bmp"},

    // JPEG: whole blocks, so that each row shows its own feature.
    {"JPEG: baseline 4:2:0, cjpeg", "j-420.jpg", kWhole, "cjpeg -quality 90 -sample 2x2 dune-whole.ppm > j-420.jpg"},
    {"JPEG: baseline 4:4:4, cjpeg", "j-444.jpg", kWhole, "cjpeg -quality 90 -sample 1x1 dune-whole.ppm > j-444.jpg"},
    {"JPEG: baseline 4:1:1, cjpeg", "j-411.jpg", kWhole, "cjpeg -quality 90 -sample 4x1 photo-whole.ppm > j-411.jpg",
     nullptr,
     // Chroma at a quarter of the width comes out of libjpeg's reduced
     // IDCT softer than out of a full decode: 3.8 in blue on this
     // strongly coloured photograph, and no fault.
     4.5},
    {"JPEG: baseline 4:2:2, Pillow", "j-422.jpg", kWhole,
     PILLOW "Image.open(\"dune-whole.ppm\").save(\"j-422.jpg\", quality=90, subsampling=1)'"},
    {"JPEG: optimised Huffman tables, Pillow", "j-pillow.jpg", kWhole,
     PILLOW "Image.open(\"photo-whole.ppm\").save(\"j-pillow.jpg\", optimize=True)'"},
    {"JPEG: optimised Huffman tables, jpegtran", "j-optimised.jpg", kWhole,
     "cjpeg -quality 75 dune-whole.ppm | jpegtran -optimize -copy none > j-optimised.jpg"},
    {"JPEG: baseline, netpbm", "j-netpbm.jpg", kWhole, "pnmtojpeg --quality=90 dune-whole.ppm > j-netpbm.jpg"},
    {"JPEG: progressive, cjpeg", "j-progressive.jpg", kWhole, "cjpeg -progressive dune-whole.ppm > j-progressive.jpg"},
    {"JPEG: progressive, ImageMagick", "j-progressive-im.jpg", kWhole,
     "convert photo-whole.ppm -interlace Plane -quality 85 j-progressive-im.jpg"},
    {"JPEG: arithmetic coding, cjpeg", "j-arithmetic.jpg", kWhole,
     "cjpeg -arithmetic dune-whole.ppm > j-arithmetic.jpg"},
    {"JPEG: progressive arithmetic coding, jpegtran", "j-arithmetic-progressive.jpg", kWhole,
     "cjpeg photo-whole.ppm | jpegtran -arithmetic -progressive > j-arithmetic-progressive.jpg"},
    {"JPEG: greyscale, cjpeg", "j-grey.jpg", kWhole, "cjpeg -grayscale dune-whole.ppm > j-grey.jpg"},
    {"JPEG: CMYK, ImageMagick", "j-cmyk-im.jpg", kWhole,
     "convert dune-whole.ppm -colorspace CMYK -quality 90 j-cmyk-im.jpg"},
    {"JPEG: CMYK, GraphicsMagick", "j-cmyk-gm.jpg", kWhole,
     "gm convert photo-whole.ppm -colorspace CMYK -quality 90 j-cmyk-gm.jpg"},
    {"JPEG: restart marker every row, cjpeg", "j-restart-rows.jpg", kWhole,
     "cjpeg -restart 1 dune-whole.ppm > j-restart-rows.jpg"},
    {"JPEG: restart marker every 5 blocks, cjpeg", "j-restart-blocks.jpg", kWhole,
     "cjpeg -restart 5B photo-whole.ppm > j-restart-blocks.jpg"},
    {"JPEG: EXIF with a thumbnail, exiftool", "j-thumbnail.jpg", kWhole,
     "cjpeg dune-whole.ppm > j-thumbnail.jpg && convert dune-whole.ppm -resize 160x120 thumbnail.jpg && "
     "exiftool -q -overwrite_original -Make=Pelorin \"-ThumbnailImage<=thumbnail.jpg\" j-thumbnail.jpg"},
    {"JPEG: EXIF orientation 1, exiftool", "o1.jpg", kWhole,
     "cjpeg dune-whole.ppm > o1.jpg && exiftool -q -overwrite_original -n -Orientation=1 o1.jpg"},
    {"JPEG: EXIF orientation 2 (mirrored), jpegtran and exiftool", "o2.jpg", kWhole,
     "cjpeg dune-whole.ppm | jpegtran -perfect -flip horizontal > o2.jpg && "
     "exiftool -q -overwrite_original -n -Orientation=2 o2.jpg"},
    {"JPEG: EXIF orientation 3 (turned 180), jpegtran and exiftool", "o3.jpg", kWhole,
     "cjpeg dune-whole.ppm | jpegtran -perfect -rotate 180 > o3.jpg && "
     "exiftool -q -overwrite_original -n -Orientation=3 o3.jpg"},
    {"JPEG: EXIF orientation 4 (flipped), jpegtran and exiftool", "o4.jpg", kWhole,
     "cjpeg dune-whole.ppm | jpegtran -perfect -flip vertical > o4.jpg && "
     "exiftool -q -overwrite_original -n -Orientation=4 o4.jpg"},
    {"JPEG: EXIF orientation 5 (transposed), jpegtran and exiftool", "o5.jpg", kWhole,
     "cjpeg dune-whole.ppm | jpegtran -perfect -transpose > o5.jpg && "
     "exiftool -q -overwrite_original -n -Orientation=5 o5.jpg"},
    {"JPEG: EXIF orientation 6 (turned left), jpegtran and exiftool", "o6.jpg", kWhole,
     "cjpeg dune-whole.ppm | jpegtran -perfect -rotate 270 > o6.jpg && "
     "exiftool -q -overwrite_original -n -Orientation=6 o6.jpg"},
    {"JPEG: EXIF orientation 7 (transversed), jpegtran and exiftool", "o7.jpg", kWhole,
     "cjpeg dune-whole.ppm | jpegtran -perfect -transverse > o7.jpg && "
     "exiftool -q -overwrite_original -n -Orientation=7 o7.jpg"},
    {"JPEG: EXIF orientation 8 (turned right), jpegtran and exiftool", "o8.jpg", kWhole,
     "cjpeg dune-whole.ppm | jpegtran -perfect -rotate 90 > o8.jpg && "
     "exiftool -q -overwrite_original -n -Orientation=8 o8.jpg"},
    // JPEG: sizes that cut the edge blocks, as any resized or cropped
    // photograph has.
    {"JPEG: 203 x 151, edge blocks cut, 4:2:0, cjpeg", "j-cut-420.jpg", kSmall,
     "cjpeg -quality 90 -sample 2x2 dune.ppm > j-cut-420.jpg"},
    {"JPEG: 203 x 151, edge blocks cut, 4:4:4, cjpeg", "j-cut-444.jpg", kSmall,
     "cjpeg -quality 90 -sample 1x1 dune.ppm > j-cut-444.jpg"},
    {"JPEG: 1 x 1, cjpeg", "j-one.jpg", {1, 1}, "convert dune.ppm -resize 1x1! ppm:- | cjpeg > j-one.jpg"},

    // GIF.
    {"GIF: 256 colours, giflib's gif2rgb", "g-giflib.gif", kSmall,
     "convert photo.png rgb:- | gif2rgb -s 203 151 > g-giflib.gif"},
    {"GIF: 256 colours, netpbm", "g-netpbm.gif", kSmall, "pnmquant 256 dune.ppm | pamtogif > g-netpbm.gif"},
    {"GIF: interlaced, ImageMagick", "g-interlaced-im.gif", kSmall,
     "convert dune.ppm -interlace GIF g-interlaced-im.gif"},
    {"GIF: interlaced, GraphicsMagick", "g-interlaced-gm.gif", kSmall,
     "gm convert photo.png -interlace Line g-interlaced-gm.gif"},
    {"GIF: transparent, ImageMagick", "g-transparent-im.gif", kSmall,
     "convert photo.png \\( -size 203x151 radial-gradient:white-black -threshold 40% \\) -alpha off "
     "-compose CopyOpacity -composite g-transparent-im.gif"},
    {"GIF: transparent, Pillow", "g-transparent-pillow.gif", kSmall,
     PILLOW "rgba = Image.open(\"photo-alpha.png\"); picture = rgba.convert(\"RGB\").quantize(255); "
            "[picture.putpixel((x, y), 255) for y in range(rgba.height) for x in range(rgba.width) "
            "if rgba.getpixel((x, y))[3] < 128]; picture.save(\"g-transparent-pillow.gif\", transparency=255)'"},
    {"GIF: animated, first frame counts, ImageMagick", "g-animated-im.gif", kSmall,
     "convert -delay 20 -loop 0 photo.png \\( photo.png -negate \\) \\( photo.png -flop \\) g-animated-im.gif"},
    {"GIF: animated with local palettes, Pillow", "g-animated-pillow.gif", kSmall,
     PILLOW "from PIL import ImageOps; first = Image.open(\"dune.ppm\"); "
            "first.save(\"g-animated-pillow.gif\", save_all=True, duration=100, loop=0, "
            "append_images=[ImageOps.invert(first), ImageOps.mirror(first).rotate(5)])'"},
    {"GIF: local palette on the first frame, giflib's gifbuild", "g-local-palette.gif", kSmall,
     // gifbuild's own text form of a GIF, with the global colour map moved
     // into the image.
     "convert photo.png -colors 64 g-global.gif && gifbuild -d g-global.gif | "
     "awk '/^screen map/ {inmap = 1; next} inmap && /^end/ {inmap = 0; next} inmap {map = map $0 \"\\n\"; next} "
     "/^image bits/ {printf \"image map\\n%send\\n\", map} {print}' | gifbuild > g-local-palette.gif"},
    {"GIF: first frame smaller than the screen, ImageMagick", "g-offset.gif", kSmall,
     // ImageMagick reduces the frame alone; its own flattening onto the
     // screen is the reference.
     "convert photo.png -crop 150x100+20+20 +repage -repage 203x151+30+25 g-offset.gif && "
     "convert g-offset.gif -background white -flatten g-offset-screen.png",
     "g-offset-screen.png"},
    {"GIF: 1 x 1, ImageMagick", "g-one.gif", {1, 1}, "convert photo.png -resize 1x1! g-one.gif"},

    // Smaller than the frame: enlarged smoothly, against ImageMagick's
    // triangle (bilinear) filter, pixel centres aligned, edges clamped;
    // a side longer than the frame is then averaged as -scale does.
    {"GIF: 32 x 32 icon enlarged, ImageMagick",
     "e-icon.gif",
     {32, 32},
     "convert photo.png -resize 32x32! -colors 256 e-icon.gif && "
     "convert e-icon.gif -filter Triangle -resize 98x98! -depth 16 e-icon-bilinear.png",
     "e-icon-bilinear.png"},
    {"BMP: 10 x 10 checkerboard enlarged, ImageMagick",
     "e-checker.bmp",
     {10, 10},
     "convert -size 2x2 xc:black -fill white -draw 'point 1,0 point 0,1' -write mpr:tile +delete "
     "-size 10x10 tile:mpr:tile -type TrueColor BMP3:e-checker.bmp && "
     "convert e-checker.bmp -filter Triangle -resize 98x98! -depth 16 e-checker-bilinear.png",
     "e-checker-bilinear.png"},
    {"JPEG: 97 x 300 enlarged across, cjpeg",
     "e-narrow.jpg",
     {97, 300},
     "convert photo.png -resize 97x300! e-narrow.ppm && cjpeg -quality 95 e-narrow.ppm > e-narrow.jpg && "
     "convert e-narrow.jpg -filter Triangle -resize 98x300! -depth 16 e-narrow-across.png",
     "e-narrow-across.png"},

    // WMF, against Inkscape's own rendering of the same drawing.
    {"WMF: filled shapes, Inkscape",
     "w-shapes.wmf",
     {240, 180},
     "cp \"$SOURCES/shapes.svg\" w-shapes.svg && inkscape w-shapes.svg --export-type=wmf,png "
     "--export-filename=w-shapes",
     "w-shapes.png",
     kMetafileTolerance},
    {"WMF: text, Inkscape",
     "w-text.wmf",
     {240, 180},
     "cp \"$SOURCES/text.svg\" w-text.svg && inkscape w-text.svg --export-type=wmf,png --export-filename=w-text",
     "w-text.png",
     kMetafileTolerance},
    {"WMF: embedded bitmap, Inkscape",
     "w-picture.wmf",
     {240, 180},
     "cp \"$SOURCES/picture.svg\" w-picture.svg && inkscape w-picture.svg --export-type=wmf,png "
     "--export-filename=w-picture",
     "w-picture.png",
     kMetafileTolerance},
};

#undef PILLOW

} // namespace

const char *const kPrelude =
    "convert \"$LADYBIRD\" -resize 203x151! -strip photo.png && convert photo.png photo.ppm && "
    "convert photo.png \\( -size 203x151 gradient:white-black \\) -alpha off -compose CopyOpacity -composite "
    "photo-alpha.png && "
    "convert photo.png -colors 16 PNG8:photo-16.png && convert photo.png -colors 256 PNG8:photo-256.png && "
    "convert \"$DUNE\" -resize 203x151! -strip dune.ppm && convert dune.ppm dune.png && "
    "convert \"$DUNE\" -resize 208x144! -strip dune-whole.ppm && "
    "convert \"$LADYBIRD\" -resize 208x144! -strip photo-whole.ppm && "
    "convert \"$LADYBIRD\" -resize 204x151! -strip -colors 16 PNG8:photo-16-even.png";

// The order of the table is part of what callers rely on: the comparison test numbers its rows
// from one call and picks the recipe by that number in a later one, so the table must stay the
// same for the whole run. It is filled when the program starts, before main; a static initialiser
// in another source file must not call this, as it could find the vector not yet constructed.
const std::vector<Recipe> &recipes()
{
    // Handed out by reference and not as a copy: the comparison test keeps a reference to one
    // element of the result, as in recipes()[index], and with a returned copy that element would
    // be gone at the end of the statement.
    return kRecipes;
}

} // namespace real_encoders
