#ifndef PELORIN_BENCH_SMALL_PICTURES_H
#define PELORIN_BENCH_SMALL_PICTURES_H

#include "measure.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace bench {

// Sixteen different 160 x 120 JPEGs (quality 85, about 5 KB each), made
// once: a folder of many small pictures repeats them.
QList<QByteArray> smallJpegs();

// Writes `count` files named small00000.jpg and up into `folder` (which
// must exist), cycling through `jpegs`.
void writeSmallPictures(const QString &folder, int count, const QList<QByteArray> &jpegs);

// The size of the bitmap a run writes for each picture: a 98 x 98, 24-bit
// BMP with a 40-byte header, rows padded to 4 bytes.
inline constexpr int kBitmapBytes = 14 + 40 + (98 * 3 + 2) * 98; // 29,062

// What durable saving alone costs: `threads` threads create `count` files
// of kBitmapBytes in the empty `folder` (file i by thread i % threads),
// each with open(O_CREAT | O_EXCL), one write, fsync and close, and every
// thread fsyncs the folder after each `batch` files of its own and once at
// its end. Wall time is from the first thread's start to the last one's
// end; CPU is this process's user and system time over that span.
Cost durableWriteReference(const QString &folder, int count, int threads, int batch);

} // namespace bench

#endif
