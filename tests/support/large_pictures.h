#ifndef PELORIN_TESTS_SUPPORT_LARGE_PICTURES_H
#define PELORIN_TESTS_SUPPORT_LARGE_PICTURES_H

// Large pictures written straight to a file row by row, so that making one
// holds nothing of its size. Each is two-tone: its left half (the first
// width / 2 columns) one colour, its right half another.

#include "support/bytes.h"
#include "support/gif_writer.h"

#include <QByteArray>
#include <QFile>
#include <QRgb>
#include <QSize>
#include <QString>
#include <QtEndian>

#include <cmath>
#include <cstdio> // before jpeglib.h, which needs FILE and size_t
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

namespace large_pictures {

struct TwoTone {
    QSize size;
    QRgb left; // for a 32-bit BMP its alpha counts, not premultiplied
    QRgb right;
};

inline void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// A bottom-up BMP: 24 bits with a 40-byte header, or 32 bits with a V5
// header whose bit fields hold an alpha mask.
inline void writeBmp(const QString &path, const TwoTone &picture, int bits)
{
    const qint64 width = picture.size.width(), height = picture.size.height();
    const int headerBytes = bits == 32 ? 124 : 40;
    const qint64 stride = (width * bits + 31) / 32 * 4;
    const qint64 pixelsAt = 14 + headerBytes;
    QByteArray header("BM");
    appendLe32(header, quint32(pixelsAt + stride * height));
    appendLe32(header, 0);
    appendLe32(header, quint32(pixelsAt));
    appendLe32(header, quint32(headerBytes));
    appendLe32(header, quint32(width));
    appendLe32(header, quint32(height));
    appendLe16(header, 1);
    appendLe16(header, quint16(bits));
    appendLe32(header, bits == 32 ? 3 : 0); // BI_BITFIELDS or BI_RGB
    appendLe32(header, quint32(stride * height));
    appendLe32(header, 2835);
    appendLe32(header, 2835);
    appendLe32(header, 0);
    appendLe32(header, 0);
    if (bits == 32) {
        for (const quint32 mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u})
            appendLe32(header, mask);
        appendLe32(header, 0x73524742); // 'sRGB'
        header.append(int(14 + headerBytes - header.size()), '\0');
    }
    QByteArray row(qsizetype(stride), '\0');
    for (qint64 x = 0; x < width; ++x) {
        const QRgb c = x < width / 2 ? picture.left : picture.right;
        char *p = row.data() + x * (bits / 8);
        p[0] = char(qBlue(c));
        p[1] = char(qGreen(c));
        p[2] = char(qRed(c));
        if (bits == 32)
            p[3] = char(qAlpha(c));
    }
    QFile file(path);
    check(file.open(QIODevice::WriteOnly), "cannot write the BMP");
    file.write(header);
    for (qint64 y = 0; y < height; ++y)
        check(file.write(row) == row.size(), "cannot write the BMP");
}

// A GIF87a of two colours, its screen claiming 1 bit a primary.
inline void writeGif(const QString &path, const TwoTone &picture)
{
    const int width = picture.size.width();
    gif_fixtures::GifFrame frame{QRect(QPoint(0, 0), picture.size)};
    frame.rowAt = [width](int, GifPixelType *row) {
        for (int x = 0; x < width; ++x)
            row[x] = x < width / 2 ? 0 : 1;
    };
    gif_fixtures::writeGifFile(path, picture.size, {picture.left, picture.right}, {frame},
                               {.gif89a = false, .colourResolution = 1});
}

struct JpegLayout {
    bool progressive = false; // in libjpeg's own ten scans; else baseline
    bool fullChroma = false;  // 4:4:4; else 4:2:0
    bool grainy = false;      // each pixel off by up to 12 a channel: AC coefficients in
                              // every block, as in a photograph
};

// libjpeg's compressor writing an RGB picture of `size` to `path`, its
// defaults set; libjpeg ends the process on an error.
struct JpegFile {
    FILE *out;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};

    JpegFile(const QString &path, QSize size) : out(std::fopen(QFile::encodeName(path).constData(), "wb"))
    {
        check(out != nullptr, "cannot write the JPEG");
        cinfo.err = jpeg_std_error(&errors);
        jpeg_create_compress(&cinfo);
        jpeg_stdio_dest(&cinfo, out);
        cinfo.image_width = JDIMENSION(size.width());
        cinfo.image_height = JDIMENSION(size.height());
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
    }
    // Ends the file.
    void finish()
    {
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        check(std::fclose(out) == 0, "cannot write the JPEG");
    }
};

// A JPEG written with libjpeg.
inline void writeJpeg(const QString &path, const TwoTone &picture, JpegLayout layout = {})
{
    JpegFile file(path, picture.size);
    jpeg_compress_struct &cinfo = file.cinfo;
    jpeg_set_quality(&cinfo, 85, TRUE);
    if (layout.fullChroma)
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    if (layout.progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(size_t(picture.size.width()) * 3);
    quint32 seed = 12;
    const auto grain = [&] {
        seed = seed * 1664525u + 1013904223u;
        return layout.grainy ? int(seed >> 24) % 25 - 12 : 0;
    };
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.next_scanline < cinfo.image_height) {
        if (cinfo.next_scanline == 0 || layout.grainy)
            for (int x = 0; x < picture.size.width(); ++x) {
                const QRgb c = x < picture.size.width() / 2 ? picture.left : picture.right;
                const int g = grain();
                row[size_t(x) * 3] = JSAMPLE(qBound(0, qRed(c) + g, 255));
                row[size_t(x) * 3 + 1] = JSAMPLE(qBound(0, qGreen(c) - g, 255));
                row[size_t(x) * 3 + 2] = JSAMPLE(qBound(0, qBlue(c) + g, 255));
            }
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    file.finish();
}

// A progressive JPEG written by libjpeg from coefficients made up as it
// asks for them, never from pixels: libjpeg keeps a progressive picture's
// coefficients whole while it encodes (4.5 GB for 22500 × 33300 at 4:4:4,
// what cjpeg and ImageMagick would take), where this writer holds a few
// block rows. Every block is flat in the colour of its half (quality 100,
// each quantiser 1, so a DC coefficient is 8 · (level − 128)), and every
// luma block has one horizontal AC coefficient of alternating sign, a
// ripple of about one level: the AC scans hold something in every block,
// as in a photograph.
inline void writeMadeUpProgressiveJpeg(const QString &path, const TwoTone &picture, bool fullChroma)
{
    struct Component {
        int index;
        JDIMENSION width;                // blocks a row, whole MCUs
        JDIMENSION pixelsABlock;         // picture pixels a block stands for across
        JCOEF left, right;               // the DC coefficient of each half
        std::vector<JCOEF> coefficients; // of the block rows last asked for
        std::vector<JBLOCKROW> rows;
        qint64 half; // picture columns of the left half
    };
    const auto access = [](j_common_ptr, jvirt_barray_ptr array, JDIMENSION start, JDIMENSION count,
                           boolean) -> JBLOCKARRAY {
        Component &c = *reinterpret_cast<Component *>(array);
        c.coefficients.assign(size_t(count) * c.width * DCTSIZE2, 0);
        c.rows.resize(count);
        for (JDIMENSION r = 0; r < count; ++r) {
            c.rows[r] = reinterpret_cast<JBLOCKROW>(c.coefficients.data() + size_t(r) * c.width * DCTSIZE2);
            for (JDIMENSION x = 0; x < c.width; ++x) {
                const qint64 centre = qint64(x) * c.pixelsABlock + c.pixelsABlock / 2;
                c.rows[r][x][0] = centre < c.half ? c.left : c.right;
                if (c.index == 0)
                    c.rows[r][x][1] = JCOEF((x + start + r) % 2 ? 8 : -8);
            }
        }
        return c.rows.data();
    };
    JpegFile file(path, picture.size);
    jpeg_compress_struct &cinfo = file.cinfo;
    jpeg_set_quality(&cinfo, 100, TRUE);
    if (fullChroma)
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_simple_progression(&cinfo);
    cinfo.mem->access_virt_barray = access;

    // JFIF's YCbCr of each half.
    const auto levels = [](QRgb c) {
        const double r = qRed(c), g = qGreen(c), b = qBlue(c);
        return std::vector<double>{0.299 * r + 0.587 * g + 0.114 * b, -0.168736 * r - 0.331264 * g + 0.5 * b + 128,
                                   0.5 * r - 0.418688 * g - 0.081312 * b + 128};
    };
    const std::vector<double> left = levels(picture.left), right = levels(picture.right);
    const int mcuSide = fullChroma ? 8 : 16;
    std::vector<Component> components;
    components.reserve(3);
    std::vector<jvirt_barray_ptr> arrays;
    for (int ci = 0; ci < 3; ++ci) {
        const jpeg_component_info &info = cinfo.comp_info[ci];
        const qint64 mcusAcross = (picture.size.width() + mcuSide - 1) / mcuSide;
        const auto dc = [](double level) { return JCOEF(std::lround(8 * (level - 128))); };
        components.push_back({ci,
                              JDIMENSION(mcusAcross * info.h_samp_factor),
                              JDIMENSION(mcuSide / info.h_samp_factor),
                              dc(left[size_t(ci)]),
                              dc(right[size_t(ci)]),
                              {},
                              {},
                              picture.size.width() / 2});
        arrays.push_back(reinterpret_cast<jvirt_barray_ptr>(&components.back()));
    }
    jpeg_write_coefficients(&cinfo, arrays.data());
    file.finish();
}

} // namespace large_pictures

#endif
