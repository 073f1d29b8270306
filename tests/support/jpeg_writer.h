#ifndef PELORIN_TESTS_SUPPORT_JPEG_WRITER_H
#define PELORIN_TESTS_SUPPORT_JPEG_WRITER_H

// JPEG fixtures of every kind the decoder meets, made with libjpeg's
// compressor: colour spaces, progressive and arithmetic coding, APP1
// segments and scan scripts of our own.

#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace jpeg_fixtures {

// JPEG fixtures are made with libjpeg's compressor.

enum class JpegKind { Rgb, Grayscale, RgbComponents, Cmyk, CmykPlain, Ycck };

struct JpegSettings {
    JpegKind kind = JpegKind::Rgb;
    bool progressive = false;
    bool arithmetic = false;
    bool fullChroma = false;                // 4:4:4 instead of 4:2:0
    std::vector<QByteArray> app1 = {};      // APP1 segments after the JFIF header
    std::vector<jpeg_scan_info> scans = {}; // a scan script of our own
};

[[noreturn]] inline void compressorFailed(j_common_ptr cinfo)
{
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    std::fprintf(stderr, "making a JPEG fixture failed: %s\n", message);
    std::abort();
}

// One row of `image` in the compressor's input layout.
inline std::vector<JSAMPLE> inputRow(const QImage &image, int y, const JpegSettings &settings, int components)
{
    std::vector<JSAMPLE> row;
    row.reserve(size_t(image.width() * components));
    for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y);
        if (components == 1) {
            row.push_back(JSAMPLE(qGray(p)));
        } else if (components == 3) {
            row.insert(row.end(), {JSAMPLE(qRed(p)), JSAMPLE(qGreen(p)), JSAMPLE(qBlue(p))});
        } else {
            // Ink for the picture's colour: the most black, the rest as
            // cyan, magenta and yellow. Adobe's files store ink inverted.
            const int k = 255 - std::max({qRed(p), qGreen(p), qBlue(p)});
            const auto ink = [k](int light) { return k == 255 ? 0 : (255 - light - k) * 255 / (255 - k); };
            const bool inverted = settings.kind != JpegKind::CmykPlain;
            for (const int value : {ink(qRed(p)), ink(qGreen(p)), ink(qBlue(p)), k})
                row.push_back(JSAMPLE(inverted ? 255 - value : value));
        }
    }
    return row;
}

inline void chooseColourSpace(jpeg_compress_struct &cinfo, JpegKind kind)
{
    switch (kind) {
    case JpegKind::Rgb:
        break;
    case JpegKind::Grayscale:
        cinfo.input_components = 1;
        cinfo.in_color_space = JCS_GRAYSCALE;
        break;
    case JpegKind::RgbComponents:
        break;
    case JpegKind::Cmyk:
    case JpegKind::CmykPlain:
    case JpegKind::Ycck:
        cinfo.input_components = 4;
        cinfo.in_color_space = JCS_CMYK;
        break;
    }
}

inline QByteArray jpegOf(const QImage &image, const JpegSettings &settings = {})
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    errors.error_exit = compressorFailed;
    jpeg_create_compress(&cinfo);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);

    cinfo.image_width = JDIMENSION(image.width());
    cinfo.image_height = JDIMENSION(image.height());
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    chooseColourSpace(cinfo, settings.kind);
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    if (settings.kind == JpegKind::RgbComponents)
        jpeg_set_colorspace(&cinfo, JCS_RGB);
    if (settings.kind == JpegKind::Ycck)
        jpeg_set_colorspace(&cinfo, JCS_YCCK);
    if (settings.kind == JpegKind::CmykPlain)
        cinfo.write_Adobe_marker = FALSE;
    if (settings.fullChroma)
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    if (settings.progressive)
        jpeg_simple_progression(&cinfo);
    if (!settings.scans.empty()) {
        cinfo.scan_info = settings.scans.data();
        cinfo.num_scans = int(settings.scans.size());
    }
    cinfo.arith_code = settings.arithmetic;

    jpeg_start_compress(&cinfo, TRUE);
    for (const QByteArray &segment : settings.app1)
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(segment.constData()),
                          unsigned(segment.size()));
    for (int y = 0; y < image.height(); ++y) {
        std::vector<JSAMPLE> row = inputRow(image, y, settings, cinfo.input_components);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    QByteArray jpeg(reinterpret_cast<const char *>(buffer), qsizetype(size));
    std::free(buffer);
    return jpeg;
}

// A progressive scan script of every coefficient on its own, each refined
// bit by bit: 11 + 693 scans a component.
inline std::vector<jpeg_scan_info> scanPerCoefficientBit(int components)
{
    constexpr int kTopBit = 10; // the most successive approximation libjpeg writes
    std::vector<jpeg_scan_info> scans;
    const auto dc = [&](int high, int low) {
        jpeg_scan_info scan{};
        scan.comps_in_scan = components;
        for (int c = 0; c < components; ++c)
            scan.component_index[c] = c;
        scan.Ah = high;
        scan.Al = low;
        scans.push_back(scan);
    };
    dc(0, kTopBit);
    for (int c = 0; c < components; ++c) {
        for (int k = 1; k < DCTSIZE2; ++k) {
            scans.push_back({1, {c}, k, k, 0, kTopBit});
            for (int bit = kTopBit; bit > 0; --bit)
                scans.push_back({1, {c}, k, k, bit, bit - 1});
        }
    }
    for (int bit = kTopBit; bit > 0; --bit)
        dc(bit, bit - 1);
    return scans;
}

} // namespace jpeg_fixtures

#endif
