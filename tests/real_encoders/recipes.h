#ifndef PELORIN_TESTS_REAL_ENCODERS_RECIPES_H
#define PELORIN_TESTS_REAL_ENCODERS_RECIPES_H

// Pictures made by other programs' encoders: how each is made, what a
// viewer shows of it, and how close our 98 × 98 frame must come to an
// independent reduction of the same file.

#include <QSize>

#include <vector>

namespace real_encoders {

// Mean absolute difference per channel (0..255) allowed between our frame
// and ImageMagick's area-averaged reduction of a raster picture. Both
// average the same pixels over the same areas and round to nearest, so
// opaque BMP and GIF rows agree exactly (within 0.2 where 5-bit channels
// are widened), those with alpha within 0.7 (premultiplied rounding, and
// ImageMagick reads a 1-bit alpha of 1 as half opaque); a JPEG we reduce
// while decoding (libjpeg's scaled IDCT) against a full decode, within
// 2.3 (one row more, said beside it). A
// wrong channel order, a flipped or shifted picture, a misread palette or
// orientation costs tens; a mirrored photograph, over 9 (the test checks
// that too).
inline constexpr double kRasterTolerance = 3.0;

// The same for a metafile, against Inkscape's own rendering of the
// drawing it wrote as a metafile: two renderers, which differ in
// antialiasing, font hinting and pixel snapping of edges (up to 3.7 on
// these drawings). A lost shape, bitmap or line of large text costs more.
inline constexpr double kMetafileTolerance = 8.0;

struct Recipe {
    const char *row;  // the table row: format, kind, maker
    const char *file; // what the commands leave in the fixture folder
    QSize size;       // the picture's own size, as a viewer shows it
    // Shell commands, run in the fixture folder after kPrelude, with the
    // makers on PATH. Rows with the same commands share one run of them.
    const char *commands;
    // What ImageMagick reduces for the reference: the file itself, or the
    // maker's own rendering of a metafile's drawing.
    const char *referenceFrom = nullptr;
    double tolerance = kRasterTolerance;
};

// Made once before any recipe: the photographs at the small sizes
// (photo* from $LADYBIRD, dune* from $DUNE), with an alpha gradient, and
// in 16 and 256 colours.
extern const char *const kPrelude;

// Every row, the large pictures first so that they start early.
const std::vector<Recipe> &recipes();

} // namespace real_encoders

#endif
