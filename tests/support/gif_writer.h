#ifndef PELORIN_TESTS_SUPPORT_GIF_WRITER_H
#define PELORIN_TESTS_SUPPORT_GIF_WRITER_H

// GIF fixtures written with giflib's encoder: a logical screen with an
// optional global colour map, then frames, each with its own area and
// optional local map, transparent index and interlacing. In memory for
// small fixtures, or to a file row by row for pictures too large to hold.
// Each colour map is padded with black to the power of two (at least 2)
// that holds it. Every call throws std::runtime_error when giflib refuses
// a step; giflib lets a frame reach beyond the screen, and so do these.

#include <QByteArray>
#include <QFile>
#include <QPoint>
#include <QRect>
#include <QRgb>
#include <QSize>
#include <QString>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gif_lib.h>

namespace gif_fixtures {

struct GifFrame {
    QRect area;                            // on the screen
    std::vector<GifPixelType> pixels = {}; // colour indices, row by row
    std::vector<QRgb> localMap = {};       // none when empty
    int transparent = -1;                  // the transparent index, or -1 for none
    bool interlaced = false;               // rows stored in GIF's four passes
    // In place of `pixels`, for a frame too large to hold: writes the
    // area.width() indices of row y (from the area's top) to `row`.
    std::function<void(int y, GifPixelType *row)> rowAt = {};
};

// The choices of the file's header.
struct GifHeader {
    bool gif89a = true;       // the "GIF89a" signature; else "GIF87a"
    int colourResolution = 8; // the bits of each primary the screen claims
};

namespace detail {

inline void require(bool ok, const char *step)
{
    if (!ok)
        throw std::runtime_error(std::string("making a GIF fixture failed at ") + step);
}

struct FreeMap {
    void operator()(ColorMapObject *map) const { GifFreeMapObject(map); }
};
using Map = std::unique_ptr<ColorMapObject, FreeMap>;

// A giflib colour map of `colours`, or none for no colours.
inline Map mapOf(const std::vector<QRgb> &colours)
{
    if (colours.empty())
        return nullptr;
    int count = 2;
    while (count < int(colours.size()))
        count *= 2;
    Map map(GifMakeMapObject(count, nullptr));
    require(map != nullptr, "its colour map");
    for (int i = 0; i < count; ++i) {
        const QRgb c = i < int(colours.size()) ? colours[size_t(i)] : qRgb(0, 0, 0);
        map->Colors[i] = {GifByteType(qRed(c)), GifByteType(qGreen(c)), GifByteType(qBlue(c))};
    }
    return map;
}

inline void putFrame(GifFileType *gif, const GifFrame &frame)
{
    if (frame.transparent >= 0) {
        // No disposal, no delay, no user input: only the transparent index.
        const GifByteType control[] = {1, 0, 0, GifByteType(frame.transparent)};
        require(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_OK, "a graphic control extension");
    }
    const QRect &a = frame.area;
    const Map local = mapOf(frame.localMap);
    require(EGifPutImageDesc(gif, a.x(), a.y(), a.width(), a.height(), frame.interlaced, local.get()) == GIF_OK,
            "an image descriptor");
    std::vector<GifPixelType> row(size_t(a.width()));
    const auto putRow = [&](int y) {
        if (frame.rowAt)
            frame.rowAt(y, row.data());
        else
            row.assign(frame.pixels.begin() + y * a.width(), frame.pixels.begin() + (y + 1) * a.width());
        require(EGifPutLine(gif, row.data(), a.width()) == GIF_OK, "a row");
    };
    constexpr std::array<std::pair<int, int>, 4> passes{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}}; // first row, step
    for (const auto &[first, step] :
         frame.interlaced ? std::vector(passes.begin(), passes.end()) : std::vector<std::pair<int, int>>{{0, 1}})
        for (int y = first; y < a.height(); y += step)
            putRow(y);
}

// Writes the screen and the frames to `gif` and closes it, also when a
// step fails.
inline void writeAndClose(GifFileType *gif, QSize screen, const std::vector<QRgb> &globalMap,
                          const std::vector<GifFrame> &frames, GifHeader header)
{
    int error = 0;
    try {
        EGifSetGifVersion(gif, header.gif89a);
        const Map global = mapOf(globalMap);
        require(EGifPutScreenDesc(gif, screen.width(), screen.height(), header.colourResolution, 0, global.get()) ==
                    GIF_OK,
                "the screen descriptor");
        for (const GifFrame &frame : frames)
            putFrame(gif, frame);
    } catch (...) {
        EGifCloseFile(gif, &error);
        throw;
    }
    require(EGifCloseFile(gif, &error) == GIF_OK, "its end");
}

} // namespace detail

inline QByteArray gifOf(QSize screen, const std::vector<QRgb> &globalMap, const std::vector<GifFrame> &frames,
                        GifHeader header = {})
{
    QByteArray out;
    int error = 0;
    GifFileType *gif = EGifOpen(
        &out,
        [](GifFileType *file, const GifByteType *bytes, int count) {
            static_cast<QByteArray *>(file->UserData)->append(reinterpret_cast<const char *>(bytes), count);
            return count;
        },
        &error);
    detail::require(gif != nullptr, "its start");
    detail::writeAndClose(gif, screen, globalMap, frames, header);
    return out;
}

// gifOf() to the file at `path`, made or emptied, a row at a time.
inline void writeGifFile(const QString &path, QSize screen, const std::vector<QRgb> &globalMap,
                         const std::vector<GifFrame> &frames, GifHeader header = {})
{
    int error = 0;
    GifFileType *gif = EGifOpenFileName(QFile::encodeName(path).constData(), false, &error);
    detail::require(gif != nullptr, "opening its file");
    detail::writeAndClose(gif, screen, globalMap, frames, header);
}

// How wideCodeGif() codes its image.
struct WideCodes {
    int minimumCodeSize = 9;   // 2 to 11; giflib writes 8 at most
    bool clearWhenFull = true; // a clear code when the table is full; else it stays full
    bool interlaced = false;   // `pixels` are then stored in GIF's four passes, as given
};

// A GIF89a of one image covering its screen, coded by our own LZW encoder
// at any minimum code size GIF allows, which giflib's does not offer: the
// image data holds `pixels` (as stored, row by row), a global map of
// `colours`. Indices need not lie in the map.
inline QByteArray wideCodeGif(QSize size, const std::vector<QRgb> &colours, const std::vector<quint16> &pixels,
                              WideCodes codes = {})
{
    QByteArray out("GIF89a");
    const auto word = [&out](int value) {
        out.append(char(value & 0xFF));
        out.append(char(value >> 8 & 0xFF));
    };
    int mapBits = 1;
    while ((1 << mapBits) < int(colours.size()))
        ++mapBits;
    word(size.width());
    word(size.height());
    out.append(char(0x80 | 0x70 | (mapBits - 1))); // a global map, 8 bits a primary
    out.append('\0');                              // background
    out.append('\0');                              // aspect
    for (int i = 0; i < (1 << mapBits); ++i) {
        const QRgb c = i < int(colours.size()) ? colours[size_t(i)] : 0;
        out.append(char(qRed(c)));
        out.append(char(qGreen(c)));
        out.append(char(qBlue(c)));
    }
    out.append(char(0x2C));
    word(0);
    word(0);
    word(size.width());
    word(size.height());
    out.append(char(codes.interlaced ? 0x40 : 0));
    out.append(char(codes.minimumCodeSize));

    // The codes, least significant bit first, each as wide as the decoder
    // will read it: one bit wider once its table (one entry behind ours)
    // reaches a power of two, 12 at most.
    const int clear = 1 << codes.minimumCodeSize, end = clear + 1, first = clear + 2;
    QByteArray data;
    quint32 bits = 0;
    int bitCount = 0;
    int next = first; // the entry our table adds next
    bool afterClear = true;
    const auto put = [&](int code) {
        int width = codes.minimumCodeSize + 1;
        const int decoderNext = afterClear ? first : next - 1;
        while (width < 12 && decoderNext >= (1 << width))
            ++width;
        bits |= quint32(code) << bitCount;
        bitCount += width;
        for (; bitCount >= 8; bitCount -= 8, bits >>= 8)
            data.append(char(bits & 0xFF));
    };
    std::map<std::pair<int, int>, int> table; // (prefix code, pixel) to code
    put(clear);
    int prefix = -1;
    for (const quint16 pixel : pixels) {
        if (prefix < 0) {
            prefix = pixel;
            continue;
        }
        const auto known = table.find({prefix, pixel});
        if (known != table.end()) {
            prefix = known->second;
            continue;
        }
        put(prefix);
        afterClear = false;
        if (next < 4096) {
            table[{prefix, pixel}] = next++;
        } else if (codes.clearWhenFull) {
            put(clear);
            table.clear();
            next = first;
            afterClear = true;
        }
        prefix = pixel;
    }
    if (prefix >= 0) {
        put(prefix);
        afterClear = false;
        if (next < 4096)
            ++next; // the decoder adds an entry on the end code too
    }
    put(end);
    if (bitCount > 0)
        data.append(char(bits & 0xFF));
    for (qsizetype at = 0; at < data.size(); at += 255) {
        const QByteArray block = data.mid(at, 255);
        out.append(char(block.size()));
        out.append(block);
    }
    out.append('\0');
    out.append(char(0x3B));
    return out;
}

} // namespace gif_fixtures

#endif
