#ifndef PELORIN_TESTS_REAL_ENCODERS_MAKERS_H
#define PELORIN_TESTS_REAL_ENCODERS_MAKERS_H

// Runs the recipes (recipes.h): each maker's commands, then ImageMagick's
// reduction of what they made, in one folder, several at once.

#include <QHash>
#include <QSize>
#include <QString>

namespace real_encoders {

struct Made {
    bool ok = false;
    QString log; // the commands and what they printed, for a row that fails
};

// Where the reference of `file` lies: `frame` RGB triplets of 16-bit
// channels, least significant byte first, as ImageMagick computed them
// (0..65535). The reader rounds them to 8 bits: ImageMagick 6's own
// -depth 8 truncates, which puts a reference 0.49 low on average.
QString referenceOf(const QString &file);

// ImageMagick's reduction of `source` to `frame`, written to
// referenceOf(file): the first frame only, turned upright by its EXIF
// orientation, in sRGB, over white (the canvas's white shows through
// transparent parts), area-averaged by -scale, ImageMagick's pixel
// mixing. Its -filter box -resize is no reference: it counts each source
// pixel wholly in or out of a box, which on a dithered 1-bit picture is
// 19 of 255 away from the true average.
QString referenceCommand(const QString &source, const QString &file, QSize frame);

// Runs shell `commands` in `folder` as the recipes run: with only
// Debian's tools on PATH, $LADYBIRD and $DUNE naming the photographs,
// $SOURCES our own makers' files, $IMAGEIO_BMP the ImageIO writer's jar,
// and a home of their own inside `folder`. Waits for the end.
Made runInFolder(const QString &folder, const QString &commands);

// Runs kPrelude, then every distinct recipe once, each followed by the
// references of its rows, as many at once as there are cores. Returns
// what happened, by file; a file its commands did not leave is not ok.
QHash<QString, Made> makeAll(const QString &folder, QSize frame);

} // namespace real_encoders

#endif
