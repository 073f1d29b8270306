#include "decoders.h"

#include "error.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <gif_lib.h>

namespace platform {

namespace {

// The most pixels of a first frame we decode. Only the part on the screen
// is kept, but giflib must decompress all of it, and LZW stands for up to
// about 2700 pixels a byte, so a megabyte of data can claim billions: we
// allow as many as the largest screen we take.
constexpr qint64 kMaxFramePixels = kMaxDecodeBytes / 4;

// The Graphic Control Extension's data block: flags, delay (2 bytes),
// transparent index.
constexpr int kControlBlockBytes = 4;
constexpr GifByteType kTransparencyFlag = 0x01;

// Rows of an interlaced frame come in four passes: every 8th row from 0,
// every 8th from 4, every 4th from 2, every 2nd from 1.
struct Pass {
    int first;
    int step;
};
constexpr std::array<Pass, 4> kInterlacedPasses{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
constexpr std::array<Pass, 1> kSequentialPass{{{0, 1}}};

// Where giflib reads from: the caller's bytes.
struct Source {
    QByteArrayView data;
    qsizetype at = 0;
};

int readBytes(GifFileType *gif, GifByteType *out, int wanted)
{
    auto *source = static_cast<Source *>(gif->UserData);
    const qsizetype count = std::min<qsizetype>(std::max(wanted, 0), source->data.size() - source->at);
    if (count > 0) {
        std::memcpy(out, source->data.data() + source->at, size_t(count));
        source->at += count;
    }
    return int(count); // fewer than wanted: giflib reports a failed read
}

[[noreturn]] void damaged(int giflibError)
{
    const char *reason = GifErrorString(giflibError);
    throw Error(ErrorCode::NotAPicture, QStringLiteral("The GIF picture is damaged or cut short: %1")
                                            .arg(reason ? QString::fromUtf8(reason) : QStringLiteral("unexpected data")));
}

[[noreturn]] void damaged(const QString &reason)
{
    throw Error(ErrorCode::NotAPicture, QStringLiteral("The GIF picture is damaged: %1").arg(reason));
}

// An open giflib decoder, closed on every way out.
class GifDecoder {
public:
    explicit GifDecoder(QByteArrayView data) : source_{data}
    {
        int error = 0;
        gif_ = DGifOpen(&source_, readBytes, &error);
        if (!gif_)
            damaged(error);
    }
    ~GifDecoder() { DGifCloseFile(gif_, nullptr); }
    Q_DISABLE_COPY_MOVE(GifDecoder)

    GifFileType *get() const { return gif_; }
    GifFileType *operator->() const { return gif_; }

    // Raises Error for a giflib call that failed.
    void check(int result) const
    {
        if (result == GIF_ERROR)
            damaged(gif_->Error);
    }

private:
    Source source_; // giflib keeps its address
    GifFileType *gif_ = nullptr;
};

QSize screenSize(const GifDecoder &gif)
{
    const QSize screen(gif->SWidth, gif->SHeight);
    if (screen.isEmpty())
        damaged(QStringLiteral("its screen is empty"));
    if (qint64(screen.width()) * screen.height() * 4 > kMaxDecodeBytes)
        throw Error(ErrorCode::Limit, QStringLiteral("The GIF picture is too large to read: %1 × %2 pixels")
                                          .arg(screen.width())
                                          .arg(screen.height()));
    return screen;
}

// Reads one extension; returns the transparent index a Graphic Control
// Extension sets (-1 for none), or `transparent` for any other extension.
int readExtension(const GifDecoder &gif, int transparent)
{
    int code = 0;
    GifByteType *block = nullptr; // [0] is the block's length
    gif.check(DGifGetExtension(gif.get(), &code, &block));
    if (code == GRAPHICS_EXT_FUNC_CODE) {
        if (!block || block[0] != kControlBlockBytes)
            damaged(QStringLiteral("its graphic control block has the wrong length"));
        transparent = (block[1] & kTransparencyFlag) ? block[4] : -1;
    }
    while (block)
        gif.check(DGifGetExtensionNext(gif.get(), &block));
    return transparent;
}

// Reads records up to the first image descriptor, which giflib then holds
// in gif->Image; returns the transparent index for that image (-1: none).
int readToFirstImage(const GifDecoder &gif)
{
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        gif.check(DGifGetRecordType(gif.get(), &type));
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE:
            gif.check(DGifGetImageDesc(gif.get()));
            return transparent;
        case EXTENSION_RECORD_TYPE:
            transparent = readExtension(gif, transparent);
            break;
        case TERMINATE_RECORD_TYPE:
            damaged(QStringLiteral("it holds no image"));
        default:
            damaged(D_GIF_ERR_WRONG_RECORD);
        }
    }
}

// The frame's colours as premultiplied QRgb values, the transparent index
// fully transparent. An index outside the colour map has no colour: a
// pixel of one is an error, never a guess.
struct Palette {
    std::array<QRgb, 256> colours{};
    std::array<bool, 256> known{};

    Palette(const ColorMapObject &map, int transparent)
    {
        const int count = std::clamp(map.ColorCount, 0, 256);
        for (int i = 0; i < count; ++i) {
            const GifColorType &c = map.Colors[i];
            colours[i] = qRgb(c.Red, c.Green, c.Blue);
            known[i] = true;
        }
        if (transparent >= 0) {
            colours[transparent] = 0;
            known[transparent] = true;
        }
    }

    void checkLine(const std::vector<GifPixelType> &line) const
    {
        if (!std::all_of(line.begin(), line.end(), [this](GifPixelType index) { return known[index]; }))
            damaged(QStringLiteral("a pixel has a colour outside the colour map"));
    }
};

// Writes frame row `line`, whose first pixel is at `left`, `top` of the
// screen, leaving out what lies off the screen.
void placeLine(QImage &canvas, qint64 left, qint64 top, const std::vector<GifPixelType> &line, const Palette &palette)
{
    if (top >= canvas.height() || left >= canvas.width())
        return;
    const qint64 end = std::min<qint64>(left + qint64(line.size()), canvas.width());
    auto *out = reinterpret_cast<QRgb *>(canvas.scanLine(int(top)));
    for (qint64 x = left; x < end; ++x)
        out[x] = palette.colours[line[size_t(x - left)]];
}

template <typename Passes>
void readFrame(const GifDecoder &gif, QImage &canvas, const Palette &palette, const Passes &passes)
{
    const GifImageDesc &frame = gif->Image;
    std::vector<GifPixelType> line(size_t(frame.Width));
    for (const Pass &pass : passes) {
        for (int y = pass.first; y < frame.Height; y += pass.step) {
            gif.check(DGifGetLine(gif.get(), line.data(), frame.Width));
            palette.checkLine(line);
            placeLine(canvas, frame.Left, qint64(frame.Top) + y, line, palette);
        }
    }
}

void checkFrame(const GifImageDesc &frame)
{
    if (frame.Width <= 0 || frame.Height <= 0)
        damaged(QStringLiteral("its first image is empty"));
    if (qint64(frame.Width) * frame.Height > kMaxFramePixels)
        throw Error(ErrorCode::Limit, QStringLiteral("The GIF picture is too large to read: its first image has %1 × %2 pixels")
                                          .arg(frame.Width)
                                          .arg(frame.Height));
}

} // namespace

QSize probeGif(QByteArrayView data)
{
    const GifDecoder gif(data);
    return screenSize(gif);
}

DecodedPicture decodeGif(QByteArrayView data, QSize)
{
    const GifDecoder gif(data);
    const QSize screen = screenSize(gif);
    const int transparent = readToFirstImage(gif);
    const GifImageDesc &frame = gif->Image;
    checkFrame(frame);
    const ColorMapObject *map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map)
        damaged(QStringLiteral("it has no colour map"));
    const Palette palette(*map, transparent);

    const bool opaque = transparent < 0 && frame.Left == 0 && frame.Top == 0 && frame.Width >= screen.width() &&
                        frame.Height >= screen.height();
    QImage canvas(screen, opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull())
        throw Error(ErrorCode::Limit, QStringLiteral("There is not enough memory for the GIF picture"));
    if (!opaque)
        canvas.fill(Qt::transparent); // what the frame leaves uncovered
    if (frame.Interlace)
        readFrame(gif, canvas, palette, kInterlacedPasses);
    else
        readFrame(gif, canvas, palette, kSequentialPass);
    return {screen, canvas};
}

} // namespace platform
