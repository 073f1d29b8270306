// Follows CompuServe's "Graphics Interchange Format, Version 89a" (1990),
// read through giflib: the logical screen, the first image and its Graphic
// Control Extension; an image of wider codes than giflib takes is
// decompressed by GifWideLzw.

#include "codecs/decoders.h"

#include "codecs/byte_source.h"
#include "platform/error.h"
#include "codecs/frame_accumulator.h"
#include "codecs/gif_wide_lzw_p.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <gif_lib.h>

namespace codecs {

namespace {

// GIF's own limits are its 16-bit sizes: a logical screen and a first
// image of up to 65535 × 65535 pixels decode row by row into the frame,
// whatever their size. The image is decompressed in full, the part off the
// screen too, since LZW runs on through it.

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

// Where giflib reads from: the picture as a stream. giflib is C, so no
// exception may pass through it: a read that fails keeps its error for
// the decoder to raise, and giflib sees a short read.
struct Source {
    ByteStream stream;
    std::optional<platform::Error> error;
    int lastByte = -1; // of the last read, when it was of one byte
};

int readBytes(GifFileType *gif, GifByteType *out, int wanted)
{
    auto *source = static_cast<Source *>(gif->UserData);
    try {
        const int got =
            int(source->stream.read(out, std::max(wanted, 0))); // fewer than wanted: giflib reports a failed read
        source->lastByte = wanted == 1 && got == 1 ? out[0] : -1;
        return got;
    } catch (const platform::Error &e) {
        source->error = e;
        return 0;
    }
}

[[noreturn]] void damaged(int giflibError)
{
    const char *reason = GifErrorString(giflibError);
    throw platform::Error(platform::ErrorCode::NotAPicture,
                          QStringLiteral("The GIF picture is damaged or cut short: %1")
                              .arg(reason ? QString::fromUtf8(reason) : QStringLiteral("unexpected data")));
}

[[noreturn]] void damaged(const QString &reason)
{
    throw platform::Error(platform::ErrorCode::NotAPicture,
                          QStringLiteral("The GIF picture is damaged: %1").arg(reason));
}

// An open giflib decoder, closed on every way out.
class GifDecoder {
public:
    explicit GifDecoder(ByteSource &source) : source_{ByteStream(source, 0, "GIF"), std::nullopt}
    {
        int error = 0;
        gif_ = DGifOpen(&source_, readBytes, &error);
        if (!gif_)
            fail(error);
    }
    ~GifDecoder() { DGifCloseFile(gif_, nullptr); }
    Q_DISABLE_COPY_MOVE(GifDecoder)

    GifFileType *get() const { return gif_; }
    GifFileType *operator->() const { return gif_; }

    // Raises Error for a giflib call that failed.
    void check(int result) const
    {
        if (result == GIF_ERROR)
            fail(gif_->Error);
    }

    // Reads the next image descriptor; returns 0, or the minimum code size
    // of an image of wider codes than giflib takes (GifWideLzw's), whose
    // data then comes next in stream(). giflib reads the size byte last,
    // alone, and refuses it as a failed read: the byte it read tells it
    // from a file cut short. Raises Error as check() does.
    int readImageDescriptor()
    {
        if (DGifGetImageDesc(gif_) != GIF_ERROR)
            return 0;
        const int size = source_.lastByte;
        if (!source_.error && gif_->Error == D_GIF_ERR_READ_FAILED && size >= GifWideLzw::kFirstCodeSize &&
            size <= GifWideLzw::kLastCodeSize)
            return size;
        fail(gif_->Error);
    }

    ByteStream &stream() { return source_.stream; }

private:
    [[noreturn]] void fail(int giflibError) const
    {
        if (source_.error)
            throw *source_.error;
        damaged(giflibError);
    }

    Source source_; // giflib keeps its address
    GifFileType *gif_ = nullptr;
};

QSize screenSize(const GifDecoder &gif)
{
    const QSize screen(gif->SWidth, gif->SHeight);
    if (screen.isEmpty())
        damaged(QStringLiteral("its screen is empty"));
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

struct FirstImage {
    int transparent = -1; // the transparent index, -1 for none
    int wideCodeSize = 0; // GifDecoder::readImageDescriptor()'s
};

// Reads records up to the first image descriptor, which giflib then holds
// in gif->Image.
FirstImage readToFirstImage(GifDecoder &gif)
{
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        gif.check(DGifGetRecordType(gif.get(), &type));
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE:
            return {transparent, gif.readImageDescriptor()};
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

    // The colours of `line` into `out`, which holds as many. The pixels
    // off the screen are checked too.
    void colour(const std::vector<GifPixelType> &line, QRgb *out) const
    {
        bool allKnown = true;
        for (size_t x = 0; x < line.size(); ++x) {
            out[x] = colours[line[x]];
            allKnown &= known[line[x]];
        }
        if (!allKnown)
            damaged(QStringLiteral("a pixel has a colour outside the colour map"));
    }
};

// Adds `count` colours of an image row whose first pixel is at `left`,
// `top` of the screen, leaving out what lies off the screen.
void placeLine(FrameAccumulator &canvas, QSize screen, qint64 left, qint64 top, const QRgb *colours, qint64 count)
{
    if (top < screen.height() && left < screen.width())
        canvas.addSpan(top, left, colours, std::min<qint64>(count, screen.width() - left));
}

// `readLine(line)` reads the next line of the image as stored.
template <typename Passes, typename ReadLine>
void readFrame(const GifImageDesc &frame, FrameAccumulator &canvas, QSize screen, const Palette &palette,
               const Passes &passes, ReadLine readLine)
{
    std::vector<GifPixelType> line(size_t(frame.Width));
    std::vector<QRgb> colours(size_t(frame.Width));
    for (const Pass &pass : passes) {
        for (int y = pass.first; y < frame.Height; y += pass.step) {
            readLine(line);
            palette.colour(line, colours.data());
            placeLine(canvas, screen, frame.Left, qint64(frame.Top) + y, colours.data(), frame.Width);
        }
    }
}

void checkFrame(const GifImageDesc &frame)
{
    if (frame.Width <= 0 || frame.Height <= 0)
        damaged(QStringLiteral("its first image is empty"));
}

} // namespace

QSize probeGif(ByteSource &source)
{
    const GifDecoder gif(source);
    return screenSize(gif);
}

// What the first image leaves uncovered of the screen is transparent: the
// frame's background.
Picture decodeGif(ByteSource &source, QSize frameSize)
{
    GifDecoder gif(source);
    const QSize screen = screenSize(gif);
    const auto [transparent, wideCodeSize] = readToFirstImage(gif);
    const GifImageDesc &frame = gif->Image;
    checkFrame(frame);
    const ColorMapObject *map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map)
        damaged(QStringLiteral("it has no colour map"));
    const Palette palette(*map, transparent);

    const bool opaque = transparent < 0 && frame.Left == 0 && frame.Top == 0 && frame.Width >= screen.width() &&
                        frame.Height >= screen.height();
    FrameAccumulator canvas(screen, frameSize.isEmpty() ? screen : frameSize);
    const auto read = [&](const auto &readLine) {
        if (frame.Interlace)
            readFrame(frame, canvas, screen, palette, kInterlacedPasses, readLine);
        else
            readFrame(frame, canvas, screen, palette, kSequentialPass, readLine);
    };
    if (wideCodeSize != 0) {
        GifWideLzw lzw(gif.stream(), wideCodeSize);
        read([&](std::vector<GifPixelType> &line) { lzw.read(line.data(), qint64(line.size())); });
    } else {
        read(
            [&](std::vector<GifPixelType> &line) { gif.check(DGifGetLine(gif.get(), line.data(), int(line.size()))); });
    }
    return {screen, canvas.frame(opaque)};
}

} // namespace codecs
