// Pictures made by other programs' encoders (ImageMagick, GraphicsMagick,
// Pillow, netpbm, libjpeg-turbo's tools, giflib's tools, exiftool, Java's
// ImageIO, GIMP and Inkscape), converted through the helper processes the
// way the shrink run converts them, and compared with ImageMagick's own
// area-averaged reduction of the same file. The recipes are in
// real_encoders/recipes.cpp; they are all made once, at the start.

#include "sandbox/decoder_helper.h"
#include "sandbox/decoder_pool.h"
#include "platform/error.h"
#include "real_encoders/makers.h"
#include "real_encoders/recipes.h"
#include "support/files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace {

using real_encoders::Recipe;

constexpr QSize kFrame = sandbox::DecoderPool::kDefaultFrame;

// Red, green and blue, each 0..255.
using Difference = std::array<double, 3>;

QImage overWhite(const QImage &frame)
{
    QImage canvas(frame.size(), QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.drawImage(0, 0, frame);
    return canvas;
}

// The reference as an image, each channel rounded to nearest from its 16
// bits, or a null image when it is missing or short.
QImage readReference(const QString &path)
{
    const QByteArray rgb = fileContents(path).value_or(QByteArray());
    if (rgb.size() != qsizetype(kFrame.width()) * kFrame.height() * 3 * 2)
        return {};
    QImage image(kFrame, QImage::Format_RGB32);
    const auto *p = reinterpret_cast<const uchar *>(rgb.constData());
    const auto level = [](const uchar *channel) { return (qFromLittleEndian<quint16>(channel) + 128) / 257; };
    for (int y = 0; y < kFrame.height(); ++y)
        for (int x = 0; x < kFrame.width(); ++x, p += 6)
            image.setPixel(x, y, qRgb(level(p), level(p + 2), level(p + 4)));
    return image;
}

Difference meanDifference(const QImage &a, const QImage &b)
{
    Difference sum{};
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum[0] += std::abs(qRed(p) - qRed(q));
            sum[1] += std::abs(qGreen(p) - qGreen(q));
            sum[2] += std::abs(qBlue(p) - qBlue(q));
        }
    for (double &s : sum)
        s /= double(a.width()) * a.height();
    return sum;
}

QString describe(const Difference &d)
{
    return QStringLiteral("red %1, green %2, blue %3").arg(d[0], 0, 'f', 2).arg(d[1], 0, 'f', 2).arg(d[2], 0, 'f', 2);
}

QString describe(const platform::Error &e)
{
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(platform::errorCodeName(e.code())), e.text());
}

} // namespace

class RealEncoderTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QHash<QString, real_encoders::Made> made_;
    // As the program has it: one helper per core, the 10 s deadline.
    sandbox::DecoderPool pool_{{QByteArrayLiteral("/proc/self/exe")}};

    // Our frame of `file` as the run gets it, drawn over the canvas's
    // white; `size` is what measuring it gave. Raises platform::Error as
    // the pool does.
    QImage convert(const QString &file, QSize &size)
    {
        const QByteArray path = QFile::encodeName(dir_.filePath(file));
        pool_.expect(nullptr, {path}, kFrame);
        size = pool_.measure(path);
        return overWhite(pool_.load(path).image);
    }

    QImage referenceFor(const QString &file) const
    {
        return readReference(dir_.filePath(real_encoders::referenceOf(file)));
    }

    // Keeps what we got and what was expected beside the test binary, so
    // the two can be looked at; returns where.
    static QString keep(const QString &file, const QImage &got, const QImage &reference)
    {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/real-encoder-mismatches");
        QDir().mkpath(folder);
        const QString base = folder + QLatin1Char('/') + file;
        got.save(base + QStringLiteral(".got.png"));
        reference.save(base + QStringLiteral(".reference.png"));
        return QStringLiteral("%1.got.png and %1.reference.png").arg(base);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        made_ = real_encoders::makeAll(dir_.path(), kFrame);
    }

    void convertsCloseToAnIndependentReduction_data()
    {
        QTest::addColumn<int>("index");
        const auto &all = real_encoders::recipes();
        for (size_t i = 0; i < all.size(); ++i)
            QTest::newRow(all[i].row) << int(i);
    }

    void convertsCloseToAnIndependentReduction()
    {
        QFETCH(int, index);
        const Recipe &recipe = real_encoders::recipes()[size_t(index)];
        const QString file = QString::fromUtf8(recipe.file);
        const real_encoders::Made made = made_.value(file);
        QVERIFY2(made.ok, qPrintable(QStringLiteral("the maker failed:\n") + made.log));

        QSize size;
        QImage got;
        try {
            got = convert(file, size);
        } catch (const platform::Error &e) {
            QFAIL(qPrintable(file + QStringLiteral(" did not convert: ") + describe(e)));
        }
        QCOMPARE(size, recipe.size);
        QCOMPARE(got.size(), kFrame);

        const QImage reference = referenceFor(file);
        QVERIFY2(!reference.isNull(), qPrintable(QStringLiteral("no reference:\n") + made.log));
        const Difference difference = meanDifference(got, reference);
        const bool close =
            std::all_of(difference.begin(), difference.end(), [&](double d) { return d <= recipe.tolerance; });
        if (!close)
            QFAIL(qPrintable(QStringLiteral("%1 differs from its reference by %2 (at most %3 allowed); see %4")
                                 .arg(file, describe(difference))
                                 .arg(recipe.tolerance)
                                 .arg(keep(file, got, reference))));
        qDebug("%s: %s", recipe.file, qPrintable(describe(difference)));
    }

    // The bound tells pictures apart: our frame of a photograph is well
    // outside it from the reference of the same photograph mirrored.
    void aMirroredPictureFallsOutsideTheBound()
    {
        const QString file = QStringLiteral("j-420.jpg");
        QVERIFY2(made_.value(file).ok, qPrintable(made_.value(file).log));
        const QString mirrored = QStringLiteral("j-420-mirrored.png");
        const real_encoders::Made made =
            real_encoders::runInFolder(dir_.path(), QStringLiteral("convert %1 -flop %2 && ").arg(file, mirrored) +
                                                        real_encoders::referenceCommand(mirrored, mirrored, kFrame));
        QVERIFY2(made.ok, qPrintable(made.log));

        QSize size;
        QImage got;
        try {
            got = convert(file, size);
        } catch (const platform::Error &e) {
            QFAIL(qPrintable(describe(e)));
        }
        const Difference difference = meanDifference(got, referenceFor(mirrored));
        QVERIFY2(*std::max_element(difference.begin(), difference.end()) > 3 * real_encoders::kRasterTolerance,
                 qPrintable(describe(difference)));
    }
};

int main(int argc, char **argv)
{
    if (sandbox::isDecoderHelper())
        return sandbox::runDecoderHelper();
    QCoreApplication app(argc, argv);
    RealEncoderTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "real_encoder_test.moc"
