#include "codecs/decoders.h"
#include "platform/error.h"
#include "support/bytes.h"
#include "support/errors.h"
#include "support/in_memory.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QSize>
#include <QtEndian>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using codecs::decodeBmp;
using codecs::probeBmp;
using platform::ErrorCode;

constexpr quint32 kRgb = 0;
constexpr quint32 kRle8 = 1;
constexpr quint32 kRle4 = 2;
constexpr quint32 kBitFields = 3;

constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kGreen = 0xFF00FF00;
constexpr QRgb kBlue = 0xFF0000FF;

// Fixtures are written here, field by field, so each one's pixels are known.

// The fields of a BMP file the fixtures vary; encode() fills in the rest.
struct Bmp {
    int headerBytes = 40; // 12 (OS/2 core), 40, 52 (V2), 56 (V3), 108 (V4), 124 (V5)
    qint32 width = 0;
    qint32 height = 0; // negative for a top-down picture
    quint16 bits = 24;
    quint32 compression = kRgb;
    quint32 coloursUsed = 0;
    std::vector<quint32> masks{};      // red, green, blue[, alpha]: in a V2+ header, else after a 40-byte one
    QByteArray palette{};              // as stored
    QByteArray pixels{};               // as stored, rows already padded
    std::optional<quint32> pixelsAt{}; // bfOffBits, when not right after the palette
};

qsizetype paletteOffset(const Bmp &bmp)
{
    return 14 + bmp.headerBytes + (bmp.headerBytes == 40 ? qsizetype(bmp.masks.size()) * 4 : 0);
}

qsizetype pixelOffset(const Bmp &bmp)
{
    return bmp.pixelsAt.value_or(quint32(paletteOffset(bmp) + bmp.palette.size()));
}

QByteArray infoHeader(const Bmp &bmp, const QByteArray &masks)
{
    QByteArray info;
    appendLe32(info, bmp.headerBytes);
    if (bmp.headerBytes == 12) {
        appendLe16(info, quint16(bmp.width));
        appendLe16(info, quint16(bmp.height));
        appendLe16(info, 1); // planes
        appendLe16(info, bmp.bits);
        return info;
    }
    appendLe32(info, quint32(bmp.width));
    appendLe32(info, quint32(bmp.height));
    appendLe16(info, 1); // planes
    appendLe16(info, bmp.bits);
    appendLe32(info, bmp.compression);
    appendLe32(info, quint32(bmp.pixels.size()));
    appendLe32(info, 2835); // 72 dots per inch, in dots per metre
    appendLe32(info, 2835);
    appendLe32(info, bmp.coloursUsed);
    appendLe32(info, 0); // colours important
    if (bmp.headerBytes > 40)
        info += masks;
    if (bmp.headerBytes >= 108) {
        info.append(56 - info.size(), '\0');
        appendLe32(info, 0x73524742); // colour space 'sRGB'
    }
    info.append(bmp.headerBytes - info.size(), '\0');
    return info;
}

QByteArray encode(const Bmp &bmp)
{
    QByteArray masks;
    for (quint32 mask : bmp.masks)
        appendLe32(masks, mask);
    QByteArray body = infoHeader(bmp, masks);
    if (bmp.headerBytes == 40)
        body += masks;
    body += bmp.palette;
    const qsizetype pixelsAt = pixelOffset(bmp);
    if (pixelsAt > 14 + body.size())
        body.append(pixelsAt - 14 - body.size(), '\0');

    QByteArray file("BM");
    appendLe32(file, quint32(14 + body.size() + bmp.pixels.size()));
    appendLe32(file, 0); // reserved
    appendLe32(file, quint32(pixelsAt));
    return file + body + bmp.pixels;
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values)
        out.append(char(value));
    return out;
}

// Pixel rows as stored, each padded to 4 bytes.
QByteArray storedRows(std::initializer_list<QByteArray> rows)
{
    QByteArray out;
    for (const QByteArray &row : rows)
        out += row + QByteArray((4 - row.size() % 4) % 4, '\0');
    return out;
}

// Palette triples (OS/2) and 24-bit rows.
QByteArray bgr(const std::vector<QRgb> &colours)
{
    QByteArray out;
    for (QRgb colour : colours)
        out.append(char(qBlue(colour))).append(char(qGreen(colour))).append(char(qRed(colour)));
    return out;
}

// Palette quads (the fourth byte unused) and 32-bit rows (the fourth byte alpha).
QByteArray bgra(const std::vector<QRgb> &colours)
{
    QByteArray out;
    for (QRgb colour : colours)
        out.append(bgr({colour})).append(char(qAlpha(colour)));
    return out;
}

QByteArray words(std::initializer_list<quint16> values)
{
    QByteArray out;
    for (quint16 value : values)
        appendLe16(out, value);
    return out;
}

QByteArray dwords(std::initializer_list<quint32> values)
{
    QByteArray out;
    for (quint32 value : values)
        appendLe32(out, value);
    return out;
}

// A 16-colour table whose entries all differ.
QRgb ramp(int index)
{
    return qRgb(index * 17, 255 - index * 17, 0x40);
}

std::vector<QRgb> ramp16()
{
    std::vector<QRgb> colours;
    for (int i = 0; i < 16; ++i)
        colours.push_back(ramp(i));
    return colours;
}

// What a call raised, if anything.

constexpr std::optional<ErrorCode> kNoError;

std::optional<ErrorCode> decodeError(const QByteArray &file, QSize frame = QSize())
{
    return errorOf([&] { decodeBmp(file, frame); });
}

std::optional<ErrorCode> probeError(const QByteArray &file)
{
    return errorOf([&] { probeBmp(file); });
}

// The stored pixel values, top row first.
std::vector<QRgb> pixelsOf(const QImage &image)
{
    std::vector<QRgb> pixels;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        pixels.insert(pixels.end(), line, line + image.width());
    }
    return pixels;
}

// As #AARRGGBB, so a failure shows which channel is off.
std::vector<std::string> hex(const std::vector<QRgb> &pixels)
{
    std::vector<std::string> out;
    for (QRgb pixel : pixels) {
        char text[10];
        std::snprintf(text, sizeof text, "#%08X", pixel);
        out.emplace_back(text);
    }
    return out;
}

// One picture of each kind we read, with its exact pixels.

struct Fixture {
    const char *name;
    Bmp bmp;
    QImage::Format format;
    std::vector<QRgb> pixels; // top row first
};

void PrintTo(const Fixture &fixture, std::ostream *out)
{
    *out << fixture.name;
}

const std::vector<Fixture> &fixtures()
{
    static const std::vector<Fixture> all = {
        {"1bpp palette",
         // The bottom row's padding bits are set, and must not show.
         {.width = 3,
          .height = 2,
          .bits = 1,
          .coloursUsed = 2,
          .palette = bgra({kRed, kBlue}),
          .pixels = storedRows({bytes({0xBF}), bytes({0x40})})},
         QImage::Format_RGB32,
         {kRed, kBlue, kRed, kBlue, kRed, kBlue}},
        {"4bpp",
         // biClrUsed 0: all 16 colours.
         {.width = 3,
          .height = 2,
          .bits = 4,
          .palette = bgra(ramp16()),
          .pixels = storedRows({bytes({0x0E, 0x70}), bytes({0x12, 0xF0})})},
         QImage::Format_RGB32,
         {ramp(1), ramp(2), ramp(15), ramp(0), ramp(14), ramp(7)}},
        {"8bpp",
         {.width = 3,
          .height = 2,
          .bits = 8,
          .coloursUsed = 3,
          .palette = bgra({kRed, kGreen, kBlue}),
          .pixels = storedRows({bytes({0, 0, 2}), bytes({2, 1, 0})})},
         QImage::Format_RGB32,
         {kBlue, kGreen, kRed, kRed, kRed, kBlue}},
        {"16bpp 555",
         // The unused top bit is set in one pixel; 16 of 31 is 132 of 255.
         {.width = 2,
          .height = 2,
          .bits = 16,
          .pixels = storedRows({words({0x801F, 0x4210}), words({0x7C00, 0x03E0})})},
         QImage::Format_RGB32,
         {kRed, kGreen, kBlue, qRgb(132, 132, 132)}},
        {"16bpp 565 bitfields",
         // 1 of 31 is 8 of 255; 1 of 63 is 4.
         {.width = 3,
          .height = 2,
          .bits = 16,
          .compression = kBitFields,
          .masks = {0xF800, 0x07E0, 0x001F},
          .pixels = storedRows({words({0x0821, 0xFFFF, 0x0000}), words({0xF800, 0x07E0, 0x001F})})},
         QImage::Format_RGB32,
         {kRed, kGreen, kBlue, qRgb(8, 4, 8), kWhite, kBlack}},
        {"24bpp bottom-up",
         {.width = 3,
          .height = 2,
          .bits = 24,
          .pixels = storedRows({bgr({qRgb(0x12, 0x34, 0x56), kWhite, kBlack}), bgr({kRed, kGreen, kBlue})})},
         QImage::Format_RGB32,
         {kRed, kGreen, kBlue, qRgb(0x12, 0x34, 0x56), kWhite, kBlack}},
        {"24bpp top-down",
         {.width = 3,
          .height = -2,
          .bits = 24,
          .pixels = storedRows({bgr({kRed, kGreen, kBlue}), bgr({qRgb(0x12, 0x34, 0x56), kWhite, kBlack})})},
         QImage::Format_RGB32,
         {kRed, kGreen, kBlue, qRgb(0x12, 0x34, 0x56), kWhite, kBlack}},
        {"24bpp pixels after a gap",
         {.width = 1, .height = 1, .bits = 24, .pixels = storedRows({bgr({kGreen})}), .pixelsAt = 54 + 10},
         QImage::Format_RGB32,
         {kGreen}},
        {"32bpp BI_RGB",
         // The fourth byte is unused, whatever it holds.
         {.width = 2,
          .height = 2,
          .bits = 32,
          .pixels = storedRows(
              {bgra({qRgba(0, 0, 255, 0x7F), qRgba(1, 2, 3, 1)}), bgra({qRgba(255, 0, 0, 0), qRgba(0, 255, 0, 255)})})},
         QImage::Format_RGB32,
         {kRed, kGreen, kBlue, qRgb(1, 2, 3)}},
        {"32bpp bitfields",
         // Red in the low byte; the top byte is unused.
         {.width = 2,
          .height = 2,
          .bits = 32,
          .compression = kBitFields,
          .masks = {0x0000FF, 0x00FF00, 0xFF0000},
          .pixels = storedRows({dwords({0x0000FF00, 0xFF123456}), dwords({0x000000FF, 0x00FF0000})})},
         QImage::Format_RGB32,
         {kRed, kBlue, kGreen, qRgb(0x56, 0x34, 0x12)}},
        {"32bpp 10-bit bitfields",
         // 2-10-10-10: 512 of 1023 is 128 of 255, 256 is 64, 768 is 191, 100 is 25.
         {.width = 2,
          .height = 2,
          .bits = 32,
          .compression = kBitFields,
          .masks = {0x3FF00000, 0x000FFC00, 0x000003FF},
          .pixels = storedRows({dwords({4u << 20 | 1022u << 10 | 3u, 0xC0000000 | 256u << 20 | 768u << 10 | 100u}),
                                dwords({0x3FF00000, 512u << 10 | 1023u})})},
         QImage::Format_RGB32,
         {kRed, qRgb(0, 128, 255), qRgb(1, 255, 1), qRgb(64, 191, 25)}},
        {"32bpp V5 alpha",
         {.headerBytes = 124,
          .width = 2,
          .height = 2,
          .bits = 32,
          .compression = kBitFields,
          .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
          .pixels = storedRows({bgra({qRgba(0, 0, 255, 0), qRgba(255, 255, 255, 64)}),
                                bgra({qRgba(255, 0, 0, 255), qRgba(0, 255, 0, 128)})})},
         QImage::Format_ARGB32_Premultiplied,
         {0xFFFF0000, 0x80008000, 0x00000000, 0x40404040}},
        {"32bpp V5 BI_RGB ignores the alpha mask",
         {.headerBytes = 124,
          .width = 2,
          .height = 1,
          .bits = 32,
          .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
          .pixels = storedRows({bgra({qRgba(255, 0, 0, 0), qRgba(0, 0, 255, 128)})})},
         QImage::Format_RGB32,
         {kRed, kBlue}},
        {"V4 header 16bpp 4444 alpha",
         // Alpha 8 of 15 is 136 of 255.
         {.headerBytes = 108,
          .width = 2,
          .height = 2,
          .bits = 16,
          .compression = kBitFields,
          .masks = {0x0F00, 0x00F0, 0x000F, 0xF000},
          .pixels = storedRows({words({0x0000, 0xF00F}), words({0xFF00, 0x80F0})})},
         QImage::Format_ARGB32_Premultiplied,
         {0xFFFF0000, 0x88008800, 0x00000000, 0xFF0000FF}},
        {"V2 header 16bpp 565",
         {.headerBytes = 52,
          .width = 2,
          .height = 1,
          .bits = 16,
          .compression = kBitFields,
          .masks = {0xF800, 0x07E0, 0x001F},
          .pixels = storedRows({words({0xF800, 0x001F})})},
         QImage::Format_RGB32,
         {kRed, kBlue}},
        {"V3 header 32bpp alpha",
         {.headerBytes = 56,
          .width = 1,
          .height = 2,
          .bits = 32,
          .compression = kBitFields,
          .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
          .pixels = storedRows({bgra({qRgba(255, 0, 0, 0)}), bgra({qRgba(0, 0, 255, 255)})})},
         QImage::Format_ARGB32_Premultiplied,
         {0xFF0000FF, 0x00000000}},
        {"RLE8 with delta and absolute runs",
         // Bottom row: a run of 4. Middle: a delta of 1, then 3 absolute
         // pixels and their pad byte. Top: a run of 2, a delta over one
         // pixel, a run of 1. The pixels passed over keep colour 0.
         {.width = 4,
          .height = 3,
          .bits = 8,
          .compression = kRle8,
          .coloursUsed = 4,
          .palette = bgra({kWhite, kRed, kGreen, kBlue}),
          .pixels = bytes({4, 1, 0, 0, 0, 2, 1, 0, 0, 3, 2, 3, 1, 0, 0, 0, 2, 3, 0, 2, 1, 0, 1, 2, 0, 1})},
         QImage::Format_RGB32,
         {kBlue, kBlue, kWhite, kGreen, kWhite, kGreen, kBlue, kRed, kRed, kRed, kRed, kRed}},
        {"RLE8 delta up and early end",
         {.width = 3,
          .height = 3,
          .bits = 8,
          .compression = kRle8,
          .coloursUsed = 3,
          .palette = bgra({kWhite, kRed, kGreen}),
          .pixels = bytes({1, 1, 0, 2, 1, 1, 1, 2, 0, 1})},
         QImage::Format_RGB32,
         {kWhite, kWhite, kWhite, kWhite, kWhite, kGreen, kRed, kWhite, kWhite}},
        {"RLE4",
         // Bottom: a run of 5 alternating nibbles. Middle: 5 absolute
         // pixels in 3 bytes and a pad byte. Top: 3 absolute pixels in 2
         // bytes, then a run of 2.
         {.width = 5,
          .height = 3,
          .bits = 4,
          .compression = kRle4,
          .coloursUsed = 4,
          .palette = bgra({kWhite, kRed, kGreen, kBlue}),
          .pixels = bytes({5, 0x12, 0, 0, 0, 5, 0x12, 0x30, 0x10, 0, 0, 0, 0, 3, 0x31, 0x20, 2, 0x33, 0, 1})},
         QImage::Format_RGB32,
         {kBlue, kRed, kGreen, kBlue, kBlue, kRed, kGreen, kBlue, kWhite, kRed, kRed, kGreen, kRed, kGreen, kRed}},
        {"RLE8 runs past the row end are cut at it",
         // As Windows cuts them. Bottom: a run of 4 in a row of 3. Top: 4
         // absolute pixels, then a run of 2 wholly past the edge.
         {.width = 3,
          .height = 2,
          .bits = 8,
          .compression = kRle8,
          .coloursUsed = 4,
          .palette = bgra({kWhite, kRed, kGreen, kBlue}),
          .pixels = bytes({4, 1, 0, 0, 0, 4, 2, 3, 1, 2, 2, 3, 0, 1})},
         QImage::Format_RGB32,
         {kGreen, kBlue, kRed, kRed, kRed, kRed}},
        {"RLE4 run past an odd row's end is cut at it",
         // A run of 4 nibbles in a row of 3, as GIMP writes one.
         {.width = 3,
          .height = 1,
          .bits = 4,
          .compression = kRle4,
          .coloursUsed = 4,
          .palette = bgra({kWhite, kRed, kGreen, kBlue}),
          .pixels = bytes({4, 0x12, 0, 1})},
         QImage::Format_RGB32,
         {kRed, kGreen, kRed}},
        {"core header 12 bytes",
         {.headerBytes = 12,
          .width = 2,
          .height = 2,
          .bits = 4,
          .palette = bgr(ramp16()),
          .pixels = storedRows({bytes({0x9A}), bytes({0x3F})})},
         QImage::Format_RGB32,
         {ramp(3), ramp(15), ramp(9), ramp(10)}},
        {"core header with a short palette",
         // Three colours of 256, the pixels right after them.
         {.headerBytes = 12,
          .width = 2,
          .height = 1,
          .bits = 8,
          .palette = bgr({kRed, kGreen, kBlue}),
          .pixels = storedRows({bytes({2, 0})})},
         QImage::Format_RGB32,
         {kBlue, kRed}},
        {"core header 24bpp",
         {.headerBytes = 12, .width = 1, .height = 2, .bits = 24, .pixels = storedRows({bgr({kGreen}), bgr({kRed})})},
         QImage::Format_RGB32,
         {kRed, kGreen}},
    };
    return all;
}

class DecodeBmp : public ::testing::TestWithParam<Fixture> {};

TEST_P(DecodeBmp, GivesExactPixels)
{
    const Bmp &bmp = GetParam().bmp;
    const QByteArray file = encode(bmp);
    const QSize size(bmp.width, std::abs(bmp.height));
    EXPECT_EQ(probeBmp(file), size);
    // At its own size, every pixel exactly as stored.
    const codecs::Picture picture = decodeBmp(file, QSize());
    EXPECT_EQ(picture.size, size);
    ASSERT_EQ(picture.image.size(), size);
    EXPECT_EQ(picture.image.format(), GetParam().format);
    EXPECT_EQ(hex(pixelsOf(picture.image)), hex(GetParam().pixels));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DecodeBmp, ::testing::ValuesIn(fixtures()),
                         [](const auto &info) { return rowName(info.param.name); });

// The same pictures cut short.

struct Cut {
    const char *where;
    qsizetype length;
};

std::vector<Cut> cutsOf(const Bmp &bmp, qsizetype fileSize)
{
    std::vector<Cut> cuts = {{"in the file header", 9}, {"in the info header", 14 + bmp.headerBytes / 2}};
    if (bmp.headerBytes == 40 && !bmp.masks.empty())
        cuts.push_back({"in the masks", 14 + 40 + 6});
    if (!bmp.palette.isEmpty())
        cuts.push_back({"in the palette", paletteOffset(bmp) + bmp.palette.size() / 2});
    cuts.push_back({"before the pixels", pixelOffset(bmp)});
    cuts.push_back({"in the pixels", pixelOffset(bmp) + bmp.pixels.size() / 2});
    cuts.push_back({"one byte short", fileSize - 1});
    return cuts;
}

class TruncatedBmp : public ::testing::TestWithParam<Fixture> {};

// Wherever the file ends early, decoding fails; the probe fails only when
// the headers themselves are cut.
TEST_P(TruncatedBmp, IsNotAPicture)
{
    const Bmp &bmp = GetParam().bmp;
    const QByteArray file = encode(bmp);
    for (const Cut &cut : cutsOf(bmp, file.size())) {
        SCOPED_TRACE(::testing::Message() << cut.where << ", " << cut.length << " of " << file.size() << " bytes");
        const QByteArray cutFile = file.first(cut.length);
        EXPECT_EQ(decodeError(cutFile), ErrorCode::NotAPicture);
        if (cut.length < paletteOffset(bmp))
            EXPECT_EQ(probeError(cutFile), ErrorCode::NotAPicture);
        else
            EXPECT_EQ(probeError(cutFile), kNoError);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TruncatedBmp, ::testing::ValuesIn(fixtures()),
                         [](const auto &info) { return rowName(info.param.name); });

// Damaged headers and streams, each a file complete in length.

struct Refusal {
    const char *name;
    QByteArray file;
    bool headerWrong; // the probe refuses it too
};

void PrintTo(const Refusal &refusal, std::ostream *out)
{
    *out << refusal.name;
}

Bmp grey24(qint32 width, qint32 height)
{
    QByteArray row = bgr(std::vector<QRgb>(std::size_t(width), qRgb(128, 128, 128)));
    QByteArray pixels;
    for (int y = 0; y < std::abs(height); ++y)
        pixels += storedRows({row});
    return {.width = width, .height = height, .bits = 24, .pixels = pixels};
}

Bmp with(Bmp bmp, auto change)
{
    change(bmp);
    return bmp;
}

// The file with bfOffBits changed and nothing moved.
QByteArray withPixelsAt(QByteArray file, quint32 pixelsAt)
{
    qToLittleEndian(pixelsAt, file.data() + 10);
    return file;
}

// A 2 × 1 RLE8 picture of two colours whose stream is `stream`.
QByteArray rle8(QByteArray stream, qint32 height = 1)
{
    return encode({.width = 2,
                   .height = height,
                   .bits = 8,
                   .compression = kRle8,
                   .coloursUsed = 2,
                   .palette = bgra({kRed, kBlue}),
                   .pixels = stream});
}

const std::vector<Refusal> &refusals()
{
    static const std::vector<Refusal> all = {
        {"empty file", QByteArray(), true},
        {"no BM signature", QByteArray("BA") + encode(grey24(2, 2)).mid(2), true},
        {"OS/2 2.x 64-byte header", encode(with(grey24(2, 2), [](Bmp &b) { b.headerBytes = 64; })), true},
        {"header of 41 bytes", encode(with(grey24(2, 2), [](Bmp &b) { b.headerBytes = 41; })), true},
        {"2 bits a pixel",
         encode({.width = 4,
                 .height = 1,
                 .bits = 2,
                 .coloursUsed = 4,
                 .palette = bgra({kRed, kGreen, kBlue, kWhite}),
                 .pixels = bytes({0x1B, 0, 0, 0})}),
         true},
        {"RLE8 at 4 bits",
         encode(with(grey24(2, 2),
                     [](Bmp &b) {
                         b.bits = 4;
                         b.compression = kRle8;
                     })),
         true},
        {"RLE4 at 8 bits",
         encode(with(grey24(2, 2),
                     [](Bmp &b) {
                         b.bits = 8;
                         b.compression = kRle4;
                     })),
         true},
        {"bitfields at 24 bits",
         encode(with(grey24(2, 2),
                     [](Bmp &b) {
                         b.compression = kBitFields;
                         b.masks = {0xFF0000, 0xFF00, 0xFF};
                     })),
         true},
        {"JPEG inside", encode(with(grey24(2, 2), [](Bmp &b) { b.compression = 4; })), true},
        {"PNG inside", encode(with(grey24(2, 2), [](Bmp &b) { b.compression = 5; })), true},
        {"core header at 16 bits",
         encode(with(grey24(2, 2),
                     [](Bmp &b) {
                         b.headerBytes = 12;
                         b.bits = 16;
                     })),
         true},
        {"width 0", encode(grey24(0, 2)), true},
        {"negative width", encode(with(grey24(2, 2), [](Bmp &b) { b.width = -2; })), true},
        {"height 0", encode(grey24(2, 0)), true},
        {"top-down RLE8", rle8(bytes({2, 1, 0, 1}), -1), true},
        {"pixels start inside the header", encode(with(grey24(2, 2), [](Bmp &b) { b.pixelsAt = 40; })), true},
        {"pixels start beyond the end", withPixelsAt(encode(grey24(2, 2)), 1000), false},
        {"mask with a gap",
         encode({.width = 1,
                 .height = 1,
                 .bits = 16,
                 .compression = kBitFields,
                 .masks = {0xF00F, 0x07E0, 0x0010},
                 .pixels = storedRows({words({0})})}),
         true},
        {"mask beyond 16 bits",
         encode({.width = 1,
                 .height = 1,
                 .bits = 16,
                 .compression = kBitFields,
                 .masks = {0x1F0000, 0x07E0, 0x001F},
                 .pixels = storedRows({words({0})})}),
         true},
        {"all masks empty",
         encode({.width = 1,
                 .height = 1,
                 .bits = 32,
                 .compression = kBitFields,
                 .masks = {0, 0, 0},
                 .pixels = dwords({0})}),
         true},
        {"no colour table", encode({.width = 1, .height = 1, .bits = 8, .pixels = storedRows({bytes({0})})}), true},
        // A colour beyond the table is damage, not black.
        {"pixel beyond the palette",
         encode({.width = 2,
                 .height = 1,
                 .bits = 8,
                 .coloursUsed = 2,
                 .palette = bgra({kRed, kBlue}),
                 .pixels = storedRows({bytes({1, 2})})}),
         false},
        {"RLE8 colour beyond the palette", rle8(bytes({1, 5, 0, 1})), false},
        // A run past the row's end leaves the pen at the end, not beyond.
        {"RLE8 delta out of the picture after a cut run", rle8(bytes({3, 1, 0, 2, 1, 0, 0, 1})), false},
        {"RLE8 delta out of the picture", rle8(bytes({0, 2, 3, 0, 0, 1})), false},
        {"RLE8 end of line past the top", rle8(bytes({0, 0, 0, 0, 0, 1})), false},
        {"RLE8 run above the top", rle8(bytes({0, 0, 1, 1, 0, 1})), false},
        {"RLE8 without end of bitmap", rle8(bytes({2, 1, 0, 0})), false},
        {"RLE8 absolute run without its pad byte", rle8(bytes({0, 3, 1, 1, 1})), false},
    };
    return all;
}

class RefusedBmp : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedBmp, IsNotAPicture)
{
    const Refusal &refusal = GetParam();
    EXPECT_EQ(decodeError(refusal.file), ErrorCode::NotAPicture);
    EXPECT_EQ(probeError(refusal.file), refusal.headerWrong ? ErrorCode::NotAPicture : kNoError);
}

INSTANTIATE_TEST_SUITE_P(Damage, RefusedBmp, ::testing::ValuesIn(refusals()),
                         [](const auto &info) { return rowName(info.param.name); });

// Pictures too large to read.

// Only the header: nothing past it may be needed to refuse the picture.
QByteArray claim(int headerBytes, qint32 width, qint32 height)
{
    return encode({.headerBytes = headerBytes, .width = width, .height = height, .bits = 24});
}

TEST(BmpLimit, HugeClaimIsRefusedBeforeReadingPixels)
{
    for (const QByteArray &file : {claim(40, 65535, 65535), claim(12, 65535, 65535), claim(40, 65535, -65535),
                                   claim(40, 0x7FFFFFFF, qint32(0x80000000))}) {
        EXPECT_EQ(probeError(file), ErrorCode::Limit);
        EXPECT_EQ(decodeError(file), ErrorCode::Limit);
    }
}

// The limit is the largest file we read, 1 GiB: 21845 rows of 16384
// pixels of 3 bytes and the 54 bytes of headers fit, one row more does not.
TEST(BmpLimit, ExactlyTheLimitIsAllowed)
{
    EXPECT_EQ(probeBmp(claim(40, 16384, 21845)), QSize(16384, 21845));
    EXPECT_EQ(probeError(claim(40, 16384, 21846)), ErrorCode::Limit);
    // Without its pixels the picture is cut short, found before any reading.
    EXPECT_EQ(decodeError(claim(40, 16384, 21845), QSize(98, 98)), ErrorCode::NotAPicture);
}

// A run-length encoded picture may have as many pixels as an uncompressed
// one of its depth in the largest file: 2^30 at 8 bits, 2^31 at 4.
TEST(BmpLimit, RunLengthPicturesHaveThePixelsOfTheLargestFile)
{
    const auto rle = [](quint16 bits, qint32 width, qint32 height) {
        return encode({.width = width,
                       .height = height,
                       .bits = bits,
                       .compression = bits == 8 ? kRle8 : kRle4,
                       .coloursUsed = 2,
                       .palette = bgra({kRed, kBlue}),
                       .pixels = bytes({0, 1})});
    };
    EXPECT_EQ(probeBmp(rle(8, 32768, 32768)), QSize(32768, 32768));
    EXPECT_EQ(probeError(rle(8, 32768, 32769)), ErrorCode::Limit);
    EXPECT_EQ(probeBmp(rle(4, 65536, 32768)), QSize(65536, 32768));
    EXPECT_EQ(probeError(rle(4, 65536, 32769)), ErrorCode::Limit);
    // Only an end of bitmap: all of it colour 0, at no cost for its size.
    const QImage frame = decodeBmp(rle(8, 32768, 32768), QSize(98, 98)).image;
    ASSERT_EQ(frame.size(), QSize(98, 98));
    EXPECT_EQ(frame.pixel(0, 0), kRed);
    EXPECT_EQ(frame.pixel(97, 97), kRed);
}

// Qt's reader as a second opinion on whole, uncompressed pictures.

// Pseudo-random bytes, the same on every run.
QByteArray noise(qsizetype count, quint32 seed)
{
    QByteArray out;
    quint32 state = seed;
    for (qsizetype i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        out.append(char(state >> 24));
    }
    return out;
}

struct Noise {
    const char *name;
    quint16 bits;
    bool topDown;
    // How far apart a channel may be: Qt stretches 5 bits by a shift
    // (31 → 248), we to the whole range (31 → 255).
    int tolerance = 0;
};

// 13 × 5 pixels: an odd width, so every depth but 32 pads its rows.
Bmp noisePicture(const Noise &kind)
{
    const qint32 width = 13;
    const qint32 height = 5;
    const qsizetype stride = (width * kind.bits + 31) / 32 * 4;
    return {.width = width,
            .height = kind.topDown ? -height : height,
            .bits = kind.bits,
            .palette = kind.bits <= 8 ? noise(4 << kind.bits, 7) : QByteArray(),
            .pixels = noise(stride * height, kind.bits)};
}

// Each pixel whose channels differ by more than `tolerance`.
std::vector<std::string> differences(const QImage &ours, const QImage &theirs, int tolerance)
{
    const std::vector<QRgb> a = pixelsOf(ours);
    const std::vector<QRgb> b = pixelsOf(theirs);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int apart = std::max({std::abs(qRed(a[i]) - qRed(b[i])), std::abs(qGreen(a[i]) - qGreen(b[i])),
                                    std::abs(qBlue(a[i]) - qBlue(b[i])), std::abs(qAlpha(a[i]) - qAlpha(b[i]))});
        if (apart > tolerance)
            out.push_back("pixel " + std::to_string(i) + ": ours " + hex({a[i]})[0] + ", Qt's " + hex({b[i]})[0]);
    }
    return out;
}

class BmpAgainstQt : public ::testing::TestWithParam<Noise> {};

TEST_P(BmpAgainstQt, SamePixels)
{
    const QByteArray file = encode(noisePicture(GetParam()));
    const QImage theirs = QImage::fromData(file, "BMP").convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(theirs.isNull());
    const QImage ours = decodeBmp(file, QSize()).image;
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(differences(ours, theirs, GetParam().tolerance), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Noise, BmpAgainstQt,
                         ::testing::Values(Noise{"1bpp", 1, false}, Noise{"4bpp", 4, false}, Noise{"8bpp", 8, false},
                                           Noise{"8bpp top-down", 8, true}, Noise{"16bpp", 16, false, 7},
                                           Noise{"24bpp", 24, false}, Noise{"24bpp top-down", 24, true},
                                           Noise{"32bpp", 32, false}),
                         [](const auto &info) { return rowName(info.param.name); });

} // namespace
