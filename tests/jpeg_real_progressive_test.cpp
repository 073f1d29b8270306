// Progressive JPEGs of real encoders (cjpeg, ImageMagick, Pillow,
// jpegtran) through the decoder, which at 1/8 leaves their unneeded scans
// out and keeps the rest in the compact coefficient store: each decodes
// exactly as its baseline twin (jpegtran's lossless transcode, decoded
// without any whole-picture array), and cut short it is refused.

#include "codecs/decoders.h"
#include "codecs/frame_accumulator.h"
#include "platform/error.h"
#include "support/errors.h"
#include "support/in_memory.h"
#include "support/printers.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

namespace {

// Progressive files of real encoders, made from a photograph resized to
// `size`, as `source.ppm`, by `command`, into `p.jpg`.
struct RealCase {
    const char *row;
    QSize size;
    const char *command;
    friend void PrintTo(const RealCase &c, std::ostream *out) { *out << c.row; }
};

const QSize kThumbnail(98, 98);

class RealProgressive : public testing::TestWithParam<RealCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        const RealCase &c = GetParam();
        const QString script = QStringLiteral("convert \"$PHOTO\" -resize %1x%2! -strip source.ppm && %3 && "
                                              "jpegtran -copy all p.jpg > twin.jpg")
                                   .arg(c.size.width())
                                   .arg(c.size.height())
                                   .arg(QString::fromUtf8(c.command));
        QProcess shell;
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral(PELORIN_FIXTURE_PATH));
        env.insert(QStringLiteral("PHOTO"), QStringLiteral(PELORIN_PHOTO_LADYBIRD));
        shell.setProcessEnvironment(env);
        shell.setWorkingDirectory(dir_.path());
        shell.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script});
        ASSERT_TRUE(shell.waitForFinished(60000));
        ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
        progressive_ = readFile(QStringLiteral("p.jpg"));
        twin_ = readFile(QStringLiteral("twin.jpg"));
        // A progressive frame (SOF2, or SOF10 with arithmetic coding); the
        // twin's is sequential.
        ASSERT_TRUE(progressive_.contains("\xFF\xC2") || progressive_.contains("\xFF\xCA"));
        ASSERT_FALSE(twin_.contains("\xFF\xC2") || twin_.contains("\xFF\xCA"));
    }
    QByteArray readFile(const QString &name) const
    {
        QFile file(dir_.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir_;
    QByteArray progressive_, twin_;
};

TEST_P(RealProgressive, DecodesExactlyAsItsBaselineTwin)
{
    const codecs::Picture expected = codecs::decodeJpeg(twin_, kThumbnail);
    const codecs::Picture got = codecs::decodeJpeg(progressive_, kThumbnail);
    EXPECT_EQ(got.size, GetParam().size);
    ASSERT_EQ(got.image.size(), kThumbnail);
    EXPECT_EQ(got.image, expected.image);
}

TEST_P(RealProgressive, CutShortIsNotAPicture)
{
    for (const int percent : {30, 70, 99})
        EXPECT_EQ(
            errorOf([&] { codecs::decodeJpeg(progressive_.left(progressive_.size() * percent / 100), kThumbnail); }),
            platform::ErrorCode::NotAPicture)
            << percent << "%";
}

// For a frame whose pixels each span 8 chroma blocks of 16 × 16 pixels a
// side, a 4:2:0 picture's chroma keeps its DC coefficients alone (each
// block as flat as its mean): the frame stays near the one averaged from
// the picture decoded at full size. Measured on 176 Debian wallpapers made
// progressive 4:2:0 by cjpeg, such frames are 0.12 levels a channel from
// it on average (libjpeg's own 1/8 decode, 0.07), 9 at worst in a pixel;
// the bounds leave room for other encoders' rounding.
TEST_P(RealProgressive, ASmallFrameIsNearTheFullSizeAverage)
{
    const QSize size = GetParam().size;
    const QSize frame(std::max(1, size.width() / 128), std::max(1, size.height() / 128));
    const QImage full = codecs::decodeJpeg(twin_, QSize()).image.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(full.size(), size);
    codecs::FrameAccumulator reference(size, frame);
    for (int y = 0; y < size.height(); ++y)
        reference.addRow(y, reinterpret_cast<const QRgb *>(full.constScanLine(y)));
    const QImage expected = reference.frame(true);
    const QImage got = codecs::decodeJpeg(progressive_, frame).image;
    ASSERT_EQ(got.size(), frame);
    qint64 sum = 0;
    int most = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const QRgb p = got.pixel(x, y), q = expected.pixel(x, y);
            for (const int e :
                 {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))}) {
                sum += e;
                most = std::max(most, e);
            }
        }
    EXPECT_LE(double(sum) / (3.0 * frame.width() * frame.height()), 1.0);
    EXPECT_LE(most, 12);
}

// 1003 × 797 are decoded at 1/8 (whole-MCU sides would be multiples of 16),
// 501 × 397 at 2/8, 91 × 67 at full size.
INSTANTIATE_TEST_SUITE_P(
    Table, RealProgressive,
    testing::Values(
        RealCase{"Cjpeg420AtOneEighth", {1003, 797}, "cjpeg -progressive source.ppm > p.jpg"},
        RealCase{"Cjpeg444AtOneEighth", {1003, 797}, "cjpeg -progressive -sample 1x1 source.ppm > p.jpg"},
        RealCase{"CjpegGreyAtOneEighth", {1003, 797}, "cjpeg -progressive -grayscale source.ppm > p.jpg"},
        RealCase{"CjpegRestartsEveryRowAtOneEighth", {1003, 797}, "cjpeg -progressive -restart 1 source.ppm > p.jpg"},
        RealCase{"Cjpeg444AtTwoEighths", {501, 397}, "cjpeg -progressive -sample 1x1 source.ppm > p.jpg"},
        RealCase{"Cjpeg420FullSize", {91, 67}, "cjpeg -progressive source.ppm > p.jpg"},
        RealCase{"ImageMagick422AtOneEighth",
                 {1003, 797},
                 "convert source.ppm -sampling-factor 2x1 -interlace Plane -quality 90 p.jpg"},
        RealCase{"ImageMagickCmykAtOneEighth",
                 {1003, 797},
                 "convert source.ppm -colorspace CMYK -interlace Plane -quality 90 p.jpg"},
        RealCase{"PillowOptimized444AtOneEighth",
                 {1003, 797},
                 "python3 -c 'from PIL import Image; Image.open(\"source.ppm\").save(\"p.jpg\", progressive=True, "
                 "optimize=True, subsampling=0, quality=92)'"},
        RealCase{"Pillow420AtTwoEighths",
                 {501, 397},
                 "python3 -c 'from PIL import Image; Image.open(\"source.ppm\").save(\"p.jpg\", progressive=True)'"},
        RealCase{"JpegtranArithmeticAtOneEighth",
                 {1003, 797},
                 "cjpeg source.ppm | jpegtran -arithmetic -progressive > p.jpg"}),
    [](const auto &info) { return std::string(info.param.row); });

} // namespace
