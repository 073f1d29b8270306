/*
 * Makes the inputs and the yardstick for the small-pictures measurement. A set of JPEGs is drawn
 * and encoded in memory, then written repeatedly under numbered names to fill a folder.
 * Separately, threads write one prebuilt bitmap to many files and force each to disk, which gives
 * the cost of durable writing without any decoding. The threads share the folder's descriptor, the
 * bitmap and a failure flag, and are joined before the result is read.
 */
#include "small_pictures.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <atomic>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

QList<QByteArray> smallJpegs()
{
    QList<QByteArray> jpegs;
    // The fixed seed repeats the same discs and grain on each run, so that rounds compare like
    // with like.
    QRandomGenerator random(98);
    for (int variant = 0; variant < 16; ++variant) {
        // A gradient with a few discs and grain, so that it compresses like
        // a small photograph rather than like flat colour.
        QImage picture(160, 120, QImage::Format_RGB32);
        QPainter painter(&picture);
        QLinearGradient sky(0, 0, 0, 120);
        sky.setColorAt(0, QColor::fromHsv(variant * 22, 120, 240));
        // A hue must stay below 360: variant 15 starts at 330, and 330 + 40 = 370 wraps to 10.
        sky.setColorAt(1, QColor::fromHsv((variant * 22 + 40) % 360, 200, 90));
        painter.fillRect(picture.rect(), sky);
        for (int disc = 0; disc < 6; ++disc) {
            painter.setBrush(QColor::fromRgb(random.generate() | 0xFF000000u));
            painter.setPen(Qt::NoPen);
            const int r = 6 + int(random.bounded(20));
            painter.drawEllipse(QPoint(int(random.bounded(160)), int(random.bounded(120))), r, r);
        }
        painter.end();
        for (int y = 0; y < picture.height(); ++y) {
            auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
            for (int x = 0; x < picture.width(); ++x) {
                // From -12 to 12, the same for all three channels, so it shifts brightness; qBound
                // stops a dark or bright pixel from wrapping round.
                const int grain = int(random.bounded(25)) - 12;
                const QRgb p = row[x];
                row[x] = qRgb(qBound(0, qRed(p) + grain, 255), qBound(0, qGreen(p) + grain, 255),
                              qBound(0, qBlue(p) + grain, 255));
            }
        }
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG", 85);
        jpegs << bytes;
    }
    return jpegs;
}

// `jpegs` must not be empty, as its size is the divisor; with 16 of them, file 17 gets picture 1.
void writeSmallPictures(const QString &folder, int count, const QList<QByteArray> &jpegs)
{
    for (int i = 0; i < count; ++i) {
        QFile file(QDir(folder).filePath(QStringLiteral("small%1.jpg").arg(i, 5, 10, QLatin1Char('0'))));
        if (file.open(QIODevice::WriteOnly))
            file.write(jpegs[i % jpegs.size()]);
    }
}

namespace {

QByteArray blankBitmap()
{
    QByteArray bmp(kBitmapBytes, '\0');
    // Stores the low byte first, as BMP fields are: 29,062 is 0x7186 and becomes 86 71 00 00.
    auto put = [&bmp](int at, quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            bmp[at + i] = char((value >> (8 * i)) & 0xFF);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put(2, kBitmapBytes, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, 98, 4);
    put(22, 98, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, kBitmapBytes - 54, 4);
    return bmp;
}

} // namespace

Cost durableWriteReference(const QString &folder, int count, int threads, int batch)
{
    const QByteArray bitmap = blankBitmap();
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return {0, 0, 0, -1};
    std::atomic<bool> failed = false;
    auto work = [&](int first) {
        int sinceFolderSync = 0;
        for (int i = first; i < count; i += threads) {
            const QByteArray name = QStringLiteral("small%1.bmp").arg(i, 5, 10, QLatin1Char('0')).toLatin1();
            const int fd = ::openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            // A short write counts as a failure too. The thread carries on with its other files,
            // and the flag turns the final status to 1.
            if (fd < 0 || ::write(fd, bitmap.constData(), size_t(bitmap.size())) != bitmap.size() || ::fsync(fd) != 0)
                failed = true;
            if (fd >= 0)
                ::close(fd);
            // Syncing a file need not make its name in the folder durable, hence the folder's own
            // fsync.
            if (++sinceFolderSync == batch) {
                ::fsync(dir);
                sinceFolderSync = 0;
            }
        }
        ::fsync(dir);
    };
    const double cpuBefore = cpuSecondsOf(RUSAGE_SELF);
    QElapsedTimer wall;
    wall.start();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(work, t);
    for (std::thread &worker : workers)
        worker.join();
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    ::close(dir);
    return {wallSeconds, cpuSecondsOf(RUSAGE_SELF) - cpuBefore, 0, failed ? 1 : 0};
}

} // namespace bench
