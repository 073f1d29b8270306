// Follows Microsoft's published format document [MS-WMF], "Windows
// Metafile Format", with the Aldus placeable header that precedes most
// metafiles on disk; libwmf plays the records.

#include "codecs/decoders.h"

#include "codecs/byte_reader_p.h"
#include "codecs/byte_source.h"

#include <QByteArray>
#include <QtEndian>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

// libwmf's headers define short macros (OPAQUE, TRANSPARENT, ALTERNATE, ...),
// so they come after Qt's; the painter's header includes them.
#include "codecs/wmf/wmf_budget_p.h"
#include "codecs/wmf/wmf_painter_p.h"
#include "codecs/wmf/wmf_records_p.h"

// Windows metafiles. Our own pass over the headers and the record list
// refuses files that are cut short or damaged before libwmf sees them, and
// what libwmf would pass over or choke on: records it does not play, a
// bitmap header of absurd size, a header claiming gigabytes for its
// largest record. libwmf then interprets the records and calls our device
// layer (Canvas), which paints with QPainter on a transparent canvas.
// libwmf's own gd layer cannot serve: it paints on opaque white, fills no
// ellipse and blends text edges with white.
//
// libwmf works in device units of one point (1/72 inch): a placeable file's
// logical unit is 72/inch points, a plain file's MM_TEXT unit one point.

namespace codecs::wmf {

void Budget::reserve(qint64 bytes, const QString &what)
{
    if (!take(bytes))
        tooLarge(what);
}

namespace {

// libwmf's allocator: each block starts with its size so that a free or a
// reallocation gives the right amount back to the budget. A refusal makes
// libwmf stop with wmf_E_InsMem.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t bytes;
};
constexpr std::size_t kBlockHeaderBytes = sizeof(BlockHeader);
constexpr std::size_t kLargestBlock = std::size_t(kMaxDecodeBytes);

void *blockStart(void *memory)
{
    return static_cast<char *>(memory) - kBlockHeaderBytes;
}

void *budgetMalloc(void *context, std::size_t bytes)
{
    auto *budget = static_cast<Budget *>(context);
    if (bytes > kLargestBlock || !budget->take(qint64(bytes + kBlockHeaderBytes)))
        return nullptr;
    void *block = std::malloc(bytes + kBlockHeaderBytes);
    if (!block) {
        budget->give(qint64(bytes + kBlockHeaderBytes));
        return nullptr;
    }
    static_cast<BlockHeader *>(block)->bytes = bytes;
    return static_cast<char *>(block) + kBlockHeaderBytes;
}

void budgetFree(void *context, void *memory)
{
    if (!memory)
        return;
    void *block = blockStart(memory);
    static_cast<Budget *>(context)->give(qint64(static_cast<BlockHeader *>(block)->bytes + kBlockHeaderBytes));
    std::free(block);
}

void *budgetRealloc(void *context, void *memory, std::size_t bytes)
{
    if (!memory)
        return budgetMalloc(context, bytes);
    auto *budget = static_cast<Budget *>(context);
    void *block = blockStart(memory);
    const std::size_t old = static_cast<BlockHeader *>(block)->bytes;
    if (bytes > kLargestBlock || !budget->take(qint64(bytes) - qint64(old)))
        return nullptr;
    void *moved = std::realloc(block, bytes + kBlockHeaderBytes);
    if (!moved) {
        budget->give(qint64(bytes) - qint64(old));
        return nullptr;
    }
    static_cast<BlockHeader *>(moved)->bytes = bytes;
    return static_cast<char *>(moved) + kBlockHeaderBytes;
}

QString describe(wmf_error_t error)
{
    switch (error) {
    case wmf_E_InsMem:
        return QStringLiteral("there is not enough memory to draw it");
    case wmf_E_EOF:
        return QStringLiteral("the file is cut short");
    case wmf_E_DeviceError:
        return QStringLiteral("a part of it cannot be drawn");
    default:
        return QStringLiteral("its records are damaged");
    }
}

// One libwmf instance reading one metafile from our copy of its bytes.
class Session {
public:
    Session(QByteArray data, const Headers &headers, quint32 largestRecord)
    {
        budget_.reserve(data.size(), QStringLiteral("the file is larger than a picture may be"));
        bytes_ = std::move(data);
        // libwmf sizes its record buffer from the header's largest record;
        // the true one (our walk found it) neither costs gigabytes for a
        // wrong header nor refuses intact records.
        qToLittleEndian(largestRecord, bytes_.data() + headers.headerAt + kLargestRecordAt);
        create();
        if (wmf_mem_open(api_.get(), reinterpret_cast<unsigned char *>(bytes_.data()), long(bytes_.size())) !=
            wmf_E_None)
            fail();
    }

    wmfD_Rect scan()
    {
        wmfD_Rect box{};
        if (wmf_scan(api_.get(), 0, &box) != wmf_E_None)
            fail();
        return box;
    }

    void play(Canvas &canvas)
    {
        canvas.attach(api_.get());
        wmfD_Rect box{};
        const wmf_error_t error = wmf_play(api_.get(), 0, &box);
        api_->device_data = nullptr;
        if (error != wmf_E_None)
            fail();
    }

    Budget &budget() { return budget_; }

private:
    // IGNORE_NONFATAL lets libwmf pass over what real files do that it
    // did not expect (a clip region selected that is no region); what it
    // would then drop silently (a bitmap it cannot read) our device layer
    // makes an error again.
    static constexpr unsigned long kFlags =
        WMF_OPT_FUNCTION | WMF_OPT_ALLOC | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;

    void create()
    {
        wmfAPI_Options options{};
        options.context = &budget_;
        options.malloc = budgetMalloc;
        options.realloc = budgetRealloc;
        options.free = budgetFree;
        options.function = Canvas::install;
        wmfAPI *api = nullptr;
        if (wmf_api_create(&api, kFlags, &options) != wmf_E_None) { // libwmf has freed what it made
            if (budget_.exceeded())
                tooLarge(QStringLiteral("it needs more memory than a picture may take"));
            refuse(QStringLiteral("the metafile reader cannot start (are its fonts installed?)"));
        }
        api_.reset(api);
    }

    [[noreturn]] void fail() const
    {
        if (budget_.exceeded())
            tooLarge(QStringLiteral("it needs more memory than a picture may take"));
        refuse(describe(api_->err));
    }

    struct Destroy {
        void operator()(wmfAPI *api) const { wmf_api_destroy(api); }
    };

    // In this order: libwmf reads `bytes_` and frees its memory through
    // `budget_` until it is destroyed.
    Budget budget_;
    QByteArray bytes_;
    std::unique_ptr<wmfAPI, Destroy> api_;
};

// A plain metafile's size: what libwmf's scan found it draws, in points.
QSize scannedSize(const wmfD_Rect &box)
{
    const double width = double(box.BR.x) - box.TL.x;
    const double height = double(box.BR.y) - box.TL.y;
    if (!(width > 0 && height > 0 && std::isfinite(width) && std::isfinite(height)))
        refuse(QStringLiteral("it draws nothing, so it has no size"));
    // The size is only measured; a metafile drawn onto a frame converts
    // whatever its size, so a side beyond any picture's counts as the largest.
    static constexpr double kLargestInches = std::numeric_limits<int>::max() / kPixelsPerInch;
    const auto side = [](double points) { return pixels(std::min(points / kPointsPerInch, kLargestInches)); };
    return QSize(side(width), side(height));
}

QSize renderSize(QSize frame, QSize size)
{
    return frame.isEmpty() ? size : frame;
}

qint64 canvasBytes(QSize size)
{
    return qint64(size.width()) * size.height() * kBytesPerPixel;
}

void checkCanvas(QSize size)
{
    if (canvasBytes(size) > kMaxDecodeBytes)
        tooLarge(QStringLiteral("%1 × %2 pixels need more memory than a picture may take")
                     .arg(size.width())
                     .arg(size.height()));
}

} // namespace

} // namespace codecs::wmf

namespace codecs {

QSize probeWmf(ByteSource &source)
{
    using namespace wmf;
    QByteArray data = readMetafile(source);
    const Headers headers = readHeaders(data);
    if (headers.frame)
        return frameSize(*headers.frame);
    // A plain metafile's size is what it draws: libwmf must play it through.
    const quint32 largest = walkRecords(ByteReader(data, "WMF"), headers.headerAt + kHeaderBytes);
    Session session(std::move(data), headers, largest);
    return scannedSize(session.scan());
}

// The canvas is the frame itself: the records are played straight onto a
// surface of the frame's size, never onto one of the picture's own.
Picture decodeWmf(ByteSource &source, QSize frame)
{
    using namespace wmf;
    QByteArray data = readMetafile(source);
    const Headers headers = readHeaders(data);
    const quint32 largest = walkRecords(ByteReader(data, "WMF"), headers.headerAt + kHeaderBytes);
    std::optional<QSize> size;
    if (headers.frame) {
        size = frameSize(*headers.frame);
        checkCanvas(renderSize(frame, *size)); // before libwmf spends anything
    }
    Session session(std::move(data), headers, largest);
    const wmfD_Rect scanned = session.scan();
    if (!size)
        size = scannedSize(scanned);
    const QSize target = renderSize(frame, *size);
    checkCanvas(target);
    session.budget().reserve(canvasBytes(target),
                             QStringLiteral("its canvas and its records need more memory than a picture may take"));
    Canvas canvas(target, headers.frame, scanned, session.budget());
    session.play(canvas);
    return {*size, canvas.takeImage()};
}

} // namespace codecs
