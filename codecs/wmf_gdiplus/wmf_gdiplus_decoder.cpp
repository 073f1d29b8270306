// Follows Microsoft's published format document [MS-WMF], "Windows
// Metafile Format", with the Aldus placeable header that precedes most
// metafiles on disk; the system's GDI+ plays the records.

#include "codecs/decoders.h"

#include "codecs/byte_reader_p.h"
#include "codecs/byte_source.h"
#include "codecs/wmf/wmf_records_p.h"
#include "codecs/wmf_gdiplus/wmf_gdi_checks_p.h"

#include <QByteArray>
#include <QImage>

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cmath>
#include <limits>
#include <mutex>

// Windows metafiles on Windows. Our own pass over the headers and the
// record list (wmf_records.cpp, as on Linux, and wmf_gdi_checks.cpp)
// refuses files that are cut short or damaged before the system sees
// them: GDI would play a file without its end record, a record cut short
// or an object never made as far as it goes. The
// records are then turned into an enhanced metafile by GDI, which GDI+
// draws straight onto a transparent bitmap of the frame's size.
//
// Why through an enhanced metafile: GDI+'s own loader of a placeable file
// maps what the records draw, not the placeable frame, onto the target
// on some systems (Wine's), and GDI's conversion with an explicit frame
// (SetWinMetaFileBits) does what Windows has always done with a frame: it
// maps the frame, in its units per inch, onto the target. A plain file has
// no frame; its picture is what it draws, recorded by GDI.

namespace codecs::wmf {

namespace {

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

constexpr int kBytesPerPixel = 4;
constexpr double kHimetricPerInch = 2540;

// GDI+ is started once for the process (a helper decodes on one thread,
// and GdiplusShutdown is not needed at exit).
void startGdiplus()
{
    static std::once_flag once;
    static Status status = GenericError;
    std::call_once(once, [] {
        GdiplusStartupInput input;
        input.SuppressBackgroundThread = FALSE;
        ULONG_PTR token = 0;
        status = GdiplusStartup(&token, &input, nullptr);
    });
    if (status != Ok)
        refuse(QStringLiteral("the system's metafile player (GDI+) cannot start"));
}

void checkCanvas(QSize size)
{
    if (qint64(size.width()) * size.height() * kBytesPerPixel > kMaxDecodeBytes)
        tooLarge(QStringLiteral("%1 × %2 pixels need more memory than a picture may take")
                     .arg(size.width())
                     .arg(size.height()));
}

struct Enhanced {
    HENHMETAFILE handle = nullptr;
    Enhanced() = default;
    explicit Enhanced(HENHMETAFILE h) : handle(h) {}
    Enhanced(Enhanced &&other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    ~Enhanced()
    {
        if (handle)
            DeleteEnhMetaFile(handle);
    }
    HENHMETAFILE release() { return std::exchange(handle, nullptr); }
};

// The metafile's records (its header on), as GDI holds a metafile.
QByteArrayView records(const QByteArray &data, const Headers &headers)
{
    return QByteArrayView(data).sliced(headers.headerAt);
}

// A placeable file's records as an enhanced metafile whose frame is the
// placeable frame.
Enhanced withFrame(const QByteArray &data, const Headers &headers)
{
    const Frame &frame = *headers.frame;
    const double width = std::abs(double(frame.right) - frame.left) / frame.unitsPerInch;
    const double height = std::abs(double(frame.bottom) - frame.top) / frame.unitsPerInch;
    const METAFILEPICT picture{MM_ANISOTROPIC, LONG(std::lround(width * kHimetricPerInch)),
                               LONG(std::lround(height * kHimetricPerInch)), nullptr};
    const QByteArrayView bytes = records(data, headers);
    Enhanced enhanced(
        SetWinMetaFileBits(UINT(bytes.size()), reinterpret_cast<const BYTE *>(bytes.data()), nullptr, &picture));
    if (!enhanced.handle)
        refuse(QStringLiteral("the system cannot read its records"));
    return enhanced;
}

// A plain file's records played into an enhanced metafile, whose frame GDI
// sets around what they draw.
Enhanced recorded(const QByteArray &data, const Headers &headers)
{
    const QByteArrayView bytes = records(data, headers);
    const HMETAFILE metafile = SetMetaFileBitsEx(UINT(bytes.size()), reinterpret_cast<const BYTE *>(bytes.data()));
    if (!metafile)
        refuse(QStringLiteral("the system cannot read its records"));
    const HDC recorder = CreateEnhMetaFileW(nullptr, nullptr, nullptr, nullptr);
    const bool played = recorder && PlayMetaFile(recorder, metafile);
    DeleteMetaFile(metafile);
    Enhanced enhanced(recorder ? CloseEnhMetaFile(recorder) : nullptr);
    if (!played || !enhanced.handle)
        refuse(QStringLiteral("the system cannot play its records"));
    return enhanced;
}

// A plain metafile's size: what it draws, in the device units of the
// recording, taken as points (1/72 inch) as the Linux player takes them,
// so that the same file measures the same on both.
QSize drawnSize(const Enhanced &enhanced)
{
    ENHMETAHEADER header{};
    if (!GetEnhMetaFileHeader(enhanced.handle, sizeof header, &header))
        refuse(QStringLiteral("the system cannot read its records"));
    const RECTL &box = header.rclBounds; // inclusive; empty when nothing is drawn
    const double width = double(box.right) - box.left + 1;
    const double height = double(box.bottom) - box.top + 1;
    if (!(box.right >= box.left && box.bottom >= box.top) || !(width > 0 && height > 0))
        refuse(QStringLiteral("it draws nothing, so it has no size"));
    static constexpr double kLargestInches = std::numeric_limits<int>::max() / kPixelsPerInch;
    const auto side = [](double points) { return pixels(std::min(points / kPointsPerInch, kLargestInches)); };
    return QSize(side(width), side(height));
}

// Refuses what is damaged in the record list, before GDI plays any.
void checkRecords(const QByteArray &data, const Headers &headers)
{
    const ByteReader bytes(data, "WMF");
    walkRecords(bytes, headers.headerAt + kHeaderBytes);
    checkForGdi(bytes, headers.headerAt + kHeaderBytes);
}

// Draws `enhanced` over the whole of a transparent `target`-sized canvas
// with GDI+, straight into the image's pixels.
QImage draw(Enhanced enhanced, QSize target)
{
    startGdiplus();
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        tooLarge(QStringLiteral("there is not enough memory for its canvas"));
    image.fill(Qt::transparent);
    GpMetafile *metafile = nullptr;
    if (GdipCreateMetafileFromEmf(enhanced.handle, TRUE, &metafile) != Ok)
        refuse(QStringLiteral("the system cannot read its records"));
    enhanced.release(); // GDI+'s now
    // The same bytes: GDI+'s premultiplied 32-bit pixels are Qt's, blue first.
    GpBitmap *bitmap = nullptr;
    Status status = GdipCreateBitmapFromScan0(target.width(), target.height(), INT(image.bytesPerLine()),
                                              PixelFormat32bppPARGB, image.bits(), &bitmap);
    GpGraphics *graphics = nullptr;
    if (status == Ok)
        status = GdipGetImageGraphicsContext(bitmap, &graphics);
    if (status == Ok)
        status = GdipDrawImageRectI(graphics, metafile, 0, 0, target.width(), target.height());
    if (graphics)
        GdipDeleteGraphics(graphics);
    if (bitmap)
        GdipDisposeImage(bitmap);
    GdipDisposeImage(metafile);
    if (status == OutOfMemory)
        tooLarge(QStringLiteral("there is not enough memory to draw it"));
    if (status != Ok)
        refuse(QStringLiteral("a part of it cannot be drawn"));
    return image;
}

} // namespace

} // namespace codecs::wmf

namespace codecs {

QSize probeWmf(ByteSource &source)
{
    using namespace wmf;
    const QByteArray data = readMetafile(source);
    const Headers headers = readHeaders(data);
    if (headers.frame)
        return frameSize(*headers.frame);
    // A plain metafile's size is what it draws: it must be played through.
    checkRecords(data, headers);
    return drawnSize(recorded(data, headers));
}

// The canvas is the frame itself: the records are drawn straight onto a
// surface of the frame's size, never onto one of the picture's own.
Picture decodeWmf(ByteSource &source, QSize frame)
{
    using namespace wmf;
    const QByteArray data = readMetafile(source);
    const Headers headers = readHeaders(data);
    checkRecords(data, headers);
    if (headers.frame) {
        const QSize size = frameSize(*headers.frame);
        const QSize target = frame.isEmpty() ? size : frame;
        checkCanvas(target); // before the system spends anything
        return {size, draw(withFrame(data, headers), target)};
    }
    Enhanced enhanced = recorded(data, headers);
    const QSize size = drawnSize(enhanced);
    const QSize target = frame.isEmpty() ? size : frame;
    checkCanvas(target);
    return {size, draw(std::move(enhanced), target)};
}

} // namespace codecs
