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
    for (const auto &[first, step] : frame.interlaced ? std::vector(passes.begin(), passes.end())
                                                      : std::vector<std::pair<int, int>>{{0, 1}})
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

} // namespace gif_fixtures

#endif
