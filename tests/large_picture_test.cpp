// Large pictures of the sizes scanners, cameras and converters make go
// through a real, locked-down decoder helper (this test binary itself, as
// the program is its own) into their frame, each with the helper's peak
// resident memory under 64 MiB, whatever the number of cores; a
// progressive JPEG, whose coefficients are kept until its last scan, under
// what the coefficient store keeps of them and 24 MiB.

#include "sandbox/decoder_helper.h"
#include "sandbox/decoder_pool.h"
#include "platform/error.h"
#include "support/large_pictures.h"
#include "support/near_colour.h"
#include "support/printers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using large_pictures::TwoTone;

constexpr long kMaxHelperKiB = 64 * 1024;
// What a helper takes beside a progressive JPEG's coefficients: its
// libraries, libjpeg's other buffers and the frame (about 17 MiB).
constexpr long kBesideCoefficientsKiB = 24 * 1024;
const QSize kFrame(98, 98);

const QRgb kRed = qRgb(200, 30, 30);
const QRgb kBlue = qRgb(30, 60, 220);

struct Large {
    const char *row;
    const char *name;
    TwoTone picture;
    std::function<void(const QString &, const TwoTone &)> write;
    int tolerance; // in each channel: 0 but for JPEG
    long maxHelperKiB = kMaxHelperKiB;
    friend void PrintTo(const Large &c, std::ostream *out) { *out << c.row; }
};

// The most a helper may take for a grainy progressive JPEG of `size`
// decoded at 1/8: the coefficients the store keeps (in whole 8 × 8 blocks
// and whole MCUs), and what it takes beside them. A component at one pixel
// a block (every one at 4:4:4, the luma at 4:2:0) needs its DC
// coefficients alone, 2 bytes a block, and a window of the 5 MCU rows
// libjpeg works on in whole blocks of 128 bytes; libjpeg scales 4:2:0
// chroma at 2 × 2 pixels a block, from all 64 coefficients of 2 bytes,
// unless each frame pixel spans so many chroma blocks (`flatChroma`) that
// their DC coefficients are enough, with a window as the luma's.
long progressiveKiB(QSize size, bool fullChroma, bool flatChroma = false)
{
    const qint64 mcu = fullChroma ? 8 : 16; // pixels a side
    const qint64 across = (size.width() + mcu - 1) / mcu, down = (size.height() + mcu - 1) / mcu;
    const qint64 mcus = across * down;
    const qint64 chromaWindows = flatChroma ? 2 * std::min<qint64>(5, down) * across * 128 : 0;
    const qint64 windows = fullChroma ? 3 * std::min<qint64>(5, down) * across * 128
                                      : std::min<qint64>(10, 2 * down) * 2 * across * 128 + chromaWindows;
    const qint64 chromaBytes = flatChroma ? 2 * 2 : 2 * 64 * 2; // an MCU's
    const qint64 bytes = (fullChroma ? mcus * 3 * 2 : mcus * (4 * 2 + chromaBytes)) + windows;
    return long(bytes / 1024) + kBesideCoefficientsKiB;
}

// Writes a picture in a child process. The kernel counts a helper's peak
// from that of the process that started it (posix_spawn shares its memory
// until the exec), so a writer's own memory (all the coefficients of a
// progressive JPEG) must stay out of this one.
void writeApart(const std::function<void()> &write)
{
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            write();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the picture could not be written";
}

class LargePicture : public testing::TestWithParam<Large> {};

TEST_P(LargePicture, ConvertsInAHelperOfBoundedMemory)
{
    const Large &c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(c.name));
    writeApart([&] { c.write(path, c.picture); });
    const QByteArray file = QFile::encodeName(path);

    sandbox::DecoderPool pool({QByteArrayLiteral("/proc/self/exe"), 1});
    pool.expect(nullptr, {file}, kFrame);
    QElapsedTimer clock;
    clock.start();
    codecs::Picture picture;
    try {
        EXPECT_EQ(pool.measure(file), c.picture.size);
        picture = pool.load(file);
    } catch (const platform::Error &e) {
        FAIL() << e.what();
    }
    const qint64 elapsedMs = clock.elapsed();
    const sandbox::DecoderPool::Statistics stats = pool.stopHelpers();
    std::printf("%s: %lld ms in the helper, peak resident %ld KiB\n", c.row, static_cast<long long>(elapsedMs),
                stats.peakHelperKiB);

    ASSERT_EQ(picture.image.size(), kFrame);
    using colours::Alpha;
    EXPECT_TRUE(
        nearColour(picture.image.pixel(20, 49), qPremultiply(c.picture.left), c.tolerance, Alpha::WithinTolerance));
    EXPECT_TRUE(
        nearColour(picture.image.pixel(77, 49), qPremultiply(c.picture.right), c.tolerance, Alpha::WithinTolerance));
    EXPECT_EQ(stats.helpersLost, 0);
    EXPECT_GT(stats.peakHelperKiB, 0);
    EXPECT_LT(stats.peakHelperKiB, c.maxHelperKiB);
}

void bmp24(const QString &path, const TwoTone &picture)
{
    large_pictures::writeBmp(path, picture, 24);
}

void bmp32(const QString &path, const TwoTone &picture)
{
    large_pictures::writeBmp(path, picture, 32);
}

void baselineJpeg(const QString &path, const TwoTone &picture)
{
    large_pictures::writeJpeg(path, picture);
}

void progressiveJpeg(const QString &path, const TwoTone &picture)
{
    large_pictures::writeJpeg(path, picture, {.progressive = true, .grainy = true});
}

void progressiveFullChromaJpeg(const QString &path, const TwoTone &picture)
{
    large_pictures::writeJpeg(path, picture, {.progressive = true, .fullChroma = true, .grainy = true});
}

void madeUpProgressiveFullChromaJpeg(const QString &path, const TwoTone &picture)
{
    large_pictures::writeMadeUpProgressiveJpeg(path, picture, true);
}

void madeUpProgressiveJpeg(const QString &path, const TwoTone &picture)
{
    large_pictures::writeMadeUpProgressiveJpeg(path, picture, false);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LargePicture,
    testing::Values(
        // 288 MB: a scan at 600 dots per inch.
        Large{"BMP_12000x8000_24_bit", "scan.bmp", {{12000, 8000}, kRed, kBlue}, bmp24, 0},
        Large{"BMP_5120x2880_24_bit", "screen.bmp", {{5120, 2880}, kRed, kBlue}, bmp24, 0},
        Large{"BMP_1600x1000_32_bit_V5_alpha", "alpha.bmp", {{1600, 1000}, kRed, qRgba(30, 60, 220, 128)}, bmp32, 0},
        Large{"GIF_8000x8000", "poster.gif", {{8000, 8000}, kRed, kBlue}, large_pictures::writeGif, 0},
        Large{"JPEG_12000x9000", "photo.jpg", {{12000, 9000}, kRed, kBlue}, baselineJpeg, 4},
        // A progressive JPEG keeps its coefficients while it decodes: 46
        // MiB for a 16-megapixel camera's photograph at 4:2:0 and 84 MiB
        // for a wallpaper at 4:4:4 in libjpeg's own arrays; 16 MiB and 1
        // MiB in the store.
        Large{"JPEG_4608x3456_progressive",
              "camera.jpg",
              {{4608, 3456}, kRed, kBlue},
              progressiveJpeg,
              4,
              progressiveKiB({4608, 3456}, false)},
        Large{"JPEG_5120x2880_progressive_444",
              "wallpaper.jpg",
              {{5120, 2880}, kRed, kBlue},
              progressiveFullChromaJpeg,
              4,
              progressiveKiB({5120, 2880}, true)},
        // 749 megapixels, all of whose coefficients would take 4,289 MiB:
        // at 1/8 its DC coefficients alone, 67 MiB.
        Large{"JPEG_22500x33300_progressive_444",
              "giant.jpg",
              {{22500, 33300}, kRed, kBlue},
              madeUpProgressiveFullChromaJpeg,
              4,
              progressiveKiB({22500, 33300}, true)},
        // The same at 4:2:0, as cameras and most encoders write: each frame
        // pixel spans 14 × 21 chroma blocks, whose DC coefficients are all
        // it needs; every coefficient of its chroma would take 741 MiB.
        Large{"JPEG_22500x33300_progressive_420",
              "giant.jpg",
              {{22500, 33300}, kRed, kBlue},
              madeUpProgressiveJpeg,
              4,
              progressiveKiB({22500, 33300}, false, true)}),
    [](const auto &info) { return std::string(info.param.row); });

// Beyond the 512 MiB a progressive decode may take: 22500 × 33300 at
// 4:2:0 for the largest frame a helper makes, 200 × 200, whose pixels
// each span 7 chroma blocks across, fewer than 8, so that its chroma, which libjpeg scales at 2 × 2
// pixels a block even at 1/8, keeps every coefficient: 2 · 1407 · 2082
// chroma blocks of 128 bytes, 2814 · 4164 luma DC coefficients of 2 bytes
// and a window of 10 luma block rows, 741 MiB. (For the thumbnail it
// converts, above; no 4:2:0 picture libjpeg opens is beyond the budget
// then.)
TEST(LargePictureLimit, ProgressiveJpegBeyondItsCoefficientMemoryIsRefusedSayingWhy)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("poster.jpg"));
    writeApart([&] { large_pictures::writeMadeUpProgressiveJpeg(path, {{22500, 33300}, kRed, kBlue}, false); });
    const QByteArray file = QFile::encodeName(path);
    sandbox::DecoderPool pool({QByteArrayLiteral("/proc/self/exe"), 1});
    pool.expect(nullptr, {file}, QSize(200, 200));
    try {
        // Measured it may be, as some decode of it fits: for the thumbnail.
        pool.measure(file);
        pool.load(file);
        FAIL() << "the picture was converted";
    } catch (const platform::Error &e) {
        EXPECT_EQ(e.code(), platform::ErrorCode::Limit);
        EXPECT_TRUE(e.text().contains(QStringLiteral("progressive"))) << e.what();
        EXPECT_TRUE(e.text().contains(QStringLiteral("22500 × 33300"))) << e.what();
        EXPECT_TRUE(e.text().contains(QStringLiteral("741 MiB of coefficients"))) << e.what();
        EXPECT_TRUE(e.text().contains(QStringLiteral("512 MiB"))) << e.what();
    }
    EXPECT_LT(pool.stopHelpers().peakHelperKiB, kMaxHelperKiB);
}

} // namespace

int main(int argc, char **argv)
{
    if (sandbox::isDecoderHelper())
        return sandbox::runDecoderHelper();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
