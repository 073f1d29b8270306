// Prints how far the thumbnail of a progressive JPEG is from a thumbnail
// area-averaged from the picture decoded at full size, for frames small
// enough that each frame pixel spans `blocks` 4:2:0 chroma blocks a side
// (16 × 16 pixels each): the decoder's own frame, and libjpeg's 1/8 decode
// (every chroma coefficient, 2 × 2 pixels a block) averaged the same way.
// A program, not a test: it asserts nothing.
//
//   chroma_error [--blocks N] picture.jpg...

#include "codecs/decoders.h"
#include "codecs/frame_accumulator.h"

#include <QByteArray>
#include <QFile>
#include <QImage>

#include <cmath>
#include <cstdio> // before jpeglib.h, which needs FILE and size_t
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace {

struct Decoded {
    QSize stored;
    QImage frame;
};

// libjpeg's own decode of `data` at `numerator` / 8, every coefficient
// kept, area-averaged into `frame`; libjpeg ends the program on an error.
Decoded libjpegFrame(const QByteArray &data, int numerator, QSize frameOf8)
{
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(data.constData()),
                 static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGRX;
    cinfo.scale_num = unsigned(numerator);
    cinfo.scale_denom = 8;
    jpeg_start_decompress(&cinfo);
    const QSize stored(int(cinfo.image_width), int(cinfo.image_height));
    const QSize frame = frameOf8.isEmpty() ? stored : frameOf8;
    codecs::FrameAccumulator accumulator(stored, numerator, 8, frame);
    std::vector<QRgb> row(cinfo.output_width);
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION y = cinfo.output_scanline;
        JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(row.data())};
        jpeg_read_scanlines(&cinfo, rows, 1);
        for (QRgb &p : row)
            p |= 0xFF000000u;
        accumulator.addRow(y, row.data());
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return {stored, accumulator.frame(true)};
}

struct Difference {
    double mean = 0; // a channel, in levels of 255
    int most = 0;
};

Difference differenceOf(const QImage &a, const QImage &b)
{
    Difference d;
    qint64 sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (const int e :
                 {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))}) {
                sum += e;
                d.most = std::max(d.most, e);
            }
        }
    d.mean = double(sum) / (3.0 * a.width() * a.height());
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    int blocks = 8;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--blocks") == 0) {
        blocks = std::atoi(argv[2]);
        first = 3;
    }
    std::printf("%-48s %11s %9s  %17s  %17s\n", "picture", "size", "frame", "ours: mean / max", "1/8: mean / max");
    double oursTotal = 0, libjpegTotal = 0;
    int count = 0;
    for (int i = first; i < argc; ++i) {
        QFile file(QString::fromLocal8Bit(argv[i]));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray data = file.readAll();
        codecs::MemoryByteSource source(data);
        const QSize stored = codecs::probeJpeg(source);
        const int side = 16 * blocks; // picture pixels a frame pixel spans
        const QSize frame(std::max(1, stored.width() / side), std::max(1, stored.height() / side));
        const QImage reference = libjpegFrame(data, 8, frame).frame;
        const QImage atOneEighth = libjpegFrame(data, 1, frame).frame;
        const QImage ours = codecs::decodeJpeg(source, frame).image;
        const Difference o = differenceOf(ours, reference), l = differenceOf(atOneEighth, reference);
        std::printf("%-48s %5dx%-5d %4dx%-4d  %8.3f / %-6d  %8.3f / %-6d\n",
                    qPrintable(file.fileName().section('/', -1)), stored.width(), stored.height(), frame.width(),
                    frame.height(), o.mean, o.most, l.mean, l.most);
        oursTotal += o.mean;
        libjpegTotal += l.mean;
        ++count;
    }
    if (count > 0)
        std::printf("mean over %d pictures: ours %.3f, libjpeg at 1/8 %.3f levels a channel\n", count,
                    oursTotal / count, libjpegTotal / count);
    return 0;
}
