#include "decoders.h"

#include "error.h"

#include <QTransform>

#include <algorithm>
#include <csetjmp>
#include <cstdio> // before jpeglib.h, which needs FILE and size_t
#include <optional>

#include <jpeglib.h>
#include <jerror.h>

namespace platform {

namespace {

// A progressive file of an ordinary encoder has about ten scans (libjpeg's
// own progression writes ten for a colour picture, optimising encoders a few
// dozen). Each scan makes libjpeg visit every block of the components it
// covers, however few bytes the scan holds, so a small hostile file of many
// thousands of scans keeps a decode busy for minutes. TurboJPEG guards with
// 500 scans; we allow twice that.
constexpr int kMaxScans = 1000;

// libjpeg reduces a picture by scale_num / 8 while it decodes (DCT scaling).
constexpr unsigned kScaleDenominator = 8;

// Rows handed to each jpeg_read_scanlines call: enough that libjpeg's
// row groups (up to 4 rows) never come back one row at a time.
constexpr JDIMENSION kRowBatch = 16;

// The Exif APP1 segment starts with this, then holds a TIFF block.
constexpr QByteArrayView kExifHeader("Exif\0\0", 6);
constexpr quint16 kOrientationTag = 0x0112;
constexpr quint16 kTiffShort = 3;

// QImage::Format_RGB32 in memory: 0xffRRGGBB as a native 32-bit word.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_BGRA;
#else
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_ARGB;
#endif

// One libjpeg decompressor with our error manager, scan guard and Exif
// reader. libjpeg reports failures through callbacks; they longjmp back into
// run(), which throws from there, away from libjpeg's C frames.
struct Decoder {
    jpeg_decompress_struct cinfo {};
    jpeg_error_mgr errors {};
    jpeg_progress_mgr progress {};
    std::jmp_buf jump {};
    ErrorCode failure = ErrorCode::NotAPicture;
    char message[JMSG_LENGTH_MAX] = {};
    // The TIFF block of the first Exif segment. jpeg_mem_src reads straight
    // from the caller's bytes, so this is a view of them.
    QByteArrayView exif;

    Decoder();
    ~Decoder() { jpeg_destroy_decompress(&cinfo); } // does nothing before jpeg_create_decompress
    Q_DISABLE_COPY_MOVE(Decoder)

    // Runs `step`, which calls libjpeg, and throws Error when libjpeg gives
    // up. A step may hold only trivially destructible locals: the longjmp
    // out of libjpeg passes over its frame.
    template <typename Step>
    void run(Step step)
    {
        if (setjmp(jump) == 0) {
            step();
            return;
        }
        if (failure == ErrorCode::Limit)
            throw Error(failure, QStringLiteral("The JPEG picture is too large to read: %1").arg(QString::fromLocal8Bit(message)));
        throw Error(failure, QStringLiteral("The JPEG picture is damaged or cut short: %1").arg(QString::fromLocal8Bit(message)));
    }
};

Decoder &decoderOf(j_common_ptr cinfo)
{
    return *static_cast<Decoder *>(cinfo->client_data);
}

[[noreturn]] void onError(j_common_ptr cinfo)
{
    Decoder &d = decoderOf(cinfo);
    switch (cinfo->err->msg_code) {
    case JERR_IMAGE_TOO_BIG: // beyond libjpeg's 65500 pixels a side
    case JERR_WIDTH_OVERFLOW:
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE: // a buffer beyond max_memory_to_use
        d.failure = ErrorCode::Limit;
        break;
    default:
        break;
    }
    (*cinfo->err->format_message)(cinfo, d.message);
    std::longjmp(d.jump, 1);
}

[[noreturn]] void fail(j_common_ptr cinfo, int code)
{
    cinfo->err->msg_code = code;
    onError(cinfo);
}

void onMessage(j_common_ptr cinfo, int level)
{
    // libjpeg goes on after a warning (data cut short, corrupt entropy
    // data) and leaves the rest of the picture grey: for us the file is
    // damaged. Trace messages (level 0 and up) are ignored.
    if (level < 0)
        onError(cinfo);
}

void onOutput(j_common_ptr) {}

void onProgress(j_common_ptr cinfo)
{
    const auto *dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->input_scan_number <= kMaxScans)
        return;
    Decoder &d = decoderOf(cinfo);
    d.failure = ErrorCode::Limit;
    std::snprintf(d.message, sizeof d.message, "more than %d scans", kMaxScans);
    std::longjmp(d.jump, 1);
}

Decoder::Decoder()
{
    jpeg_std_error(&errors);
    errors.error_exit = onError;
    errors.emit_message = onMessage;
    errors.output_message = onOutput;
    cinfo.err = &errors;
    cinfo.client_data = this; // kept by jpeg_create_decompress
    progress.progress_monitor = onProgress;
}

unsigned readByte(j_decompress_ptr cinfo)
{
    jpeg_source_mgr *src = cinfo->src;
    if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(cinfo))
        fail(reinterpret_cast<j_common_ptr>(cinfo), JERR_INPUT_EOF);
    --src->bytes_in_buffer;
    return *src->next_input_byte++;
}

// APP1 marker processor: keeps the first Exif segment as a view of the input
// and skips every other APP1 (XMP among them) without storing it, so that a
// file of many large APP1 segments costs no memory.
boolean readApp1(j_decompress_ptr cinfo)
{
    const unsigned high = readByte(cinfo);
    const qint64 length = qint64(high << 8 | readByte(cinfo)) - 2; // the length counts its own 2 bytes
    if (length < 0)
        fail(reinterpret_cast<j_common_ptr>(cinfo), JERR_BAD_LENGTH);
    Decoder &d = decoderOf(reinterpret_cast<j_common_ptr>(cinfo));
    jpeg_source_mgr *src = cinfo->src;
    if (d.exif.isEmpty() && qint64(src->bytes_in_buffer) >= length) {
        const QByteArrayView segment(src->next_input_byte, qsizetype(length));
        if (segment.startsWith(kExifHeader))
            d.exif = segment.sliced(kExifHeader.size());
    }
    if (length > 0)
        (*src->skip_input_data)(cinfo, long(length)); // raises a warning when the file ends first
    return TRUE;
}

void openJpeg(Decoder &d, QByteArrayView data)
{
    jpeg_create_decompress(&d.cinfo);
    d.cinfo.mem->max_memory_to_use = long(kMaxDecodeBytes);
    d.cinfo.progress = &d.progress;
    jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char *>(data.data()), static_cast<unsigned long>(data.size()));
    jpeg_set_marker_processor(&d.cinfo, JPEG_APP0 + 1, readApp1);
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK)
        fail(reinterpret_cast<j_common_ptr>(&d.cinfo), JERR_NO_IMAGE);
}

// The unsigned `bytes`-byte integer at `at` in `tiff`, nothing past its end.
std::optional<quint32> tiffNumber(QByteArrayView tiff, bool bigEndian, qint64 at, int bytes)
{
    if (at < 0 || at > tiff.size() - bytes)
        return std::nullopt;
    quint32 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= quint32(quint8(tiff[at + i])) << (8 * (bigEndian ? bytes - 1 - i : i));
    return value;
}

// The orientation (1–8) of the TIFF block of an Exif segment. A missing,
// damaged or unknown entry counts as 1, as in photo viewers: the pixels are
// intact, only the hint is lost.
int exifOrientation(QByteArrayView tiff)
{
    bool bigEndian = false;
    if (tiff.startsWith(QByteArrayView("MM\0\x2A", 4)))
        bigEndian = true;
    else if (!tiff.startsWith(QByteArrayView("II\x2A\0", 4)))
        return 1;
    const auto number = [&](qint64 at, int bytes) { return tiffNumber(tiff, bigEndian, at, bytes); };
    const std::optional<quint32> directory = number(4, 4);
    const std::optional<quint32> entries = directory ? number(*directory, 2) : std::nullopt;
    if (!entries)
        return 1;
    for (quint32 i = 0; i < *entries; ++i) {
        const qint64 entry = qint64(*directory) + 2 + 12 * qint64(i); // 12 bytes an entry
        const std::optional<quint32> tag = number(entry, 2);
        if (!tag)
            return 1;
        if (*tag != kOrientationTag)
            continue;
        const std::optional<quint32> value = number(entry + 8, 2);
        if (number(entry + 2, 2) == kTiffShort && value && *value >= 1 && *value <= 8)
            return int(*value);
        return 1;
    }
    return 1;
}

bool swapsAxes(int orientation)
{
    return orientation >= 5;
}

// Picks the colour conversion and the smallest DCT scale whose output is at
// least `target` (in the file's own axes), and has libjpeg size the output.
void chooseOutput(jpeg_decompress_struct &cinfo, QSize target)
{
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : kRgb32Space;
    cinfo.scale_denom = kScaleDenominator;
    for (unsigned num = 1; num <= kScaleDenominator; ++num) {
        cinfo.scale_num = num;
        jpeg_calc_output_dimensions(&cinfo);
        if (qint64(cinfo.output_width) >= target.width() && qint64(cinfo.output_height) >= target.height())
            return;
    }
}

qint64 roundUp(qint64 value, qint64 step)
{
    return (value + step - 1) / step * step;
}

// The bytes a decode at the chosen scale holds at once: the picture, its
// rotated copy, libjpeg's whole-picture coefficient buffer for a file of
// several scans (64 coefficients of 2 bytes a block, at full size whatever
// the scale), and at least one row of blocks of samples a component.
qint64 decodeBytes(jpeg_decompress_struct &cinfo, int orientation)
{
    const qint64 picture = qint64(cinfo.output_width) * cinfo.output_height * 4;
    qint64 bytes = swapsAxes(orientation) ? 2 * picture : picture;
    const bool wholeImage = jpeg_has_multiple_scans(&cinfo);
    for (int ci = 0; ci < cinfo.num_components; ++ci) {
        const jpeg_component_info &c = cinfo.comp_info[ci];
        bytes += qint64(c.downsampled_width) * c.v_samp_factor * c.DCT_scaled_size;
        if (wholeImage)
            bytes += roundUp(c.width_in_blocks, c.h_samp_factor) * roundUp(c.height_in_blocks, c.v_samp_factor) *
                     qint64(sizeof(JBLOCK));
    }
    return bytes;
}

void refuseAbove(qint64 bytes)
{
    if (bytes > kMaxDecodeBytes)
        throw Error(ErrorCode::Limit, QStringLiteral("The JPEG picture is too large to read: it needs %1 MiB")
                                          .arg((bytes + (1 << 20) - 1) >> 20));
}

// Ink to light, in place: each CMYK pixel becomes a QRgb in the same 4
// bytes. Adobe's files (the common kind) store the inks inverted.
void cmykToRgb32(uchar *row, JDIMENSION width, bool adobeInverted)
{
    auto *out = reinterpret_cast<QRgb *>(row);
    for (JDIMENSION x = 0; x < width; ++x) {
        const uchar *ink = row + 4 * qsizetype(x);
        int c = ink[0], m = ink[1], y = ink[2], k = ink[3];
        if (!adobeInverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        out[x] = qRgb((c * k + 127) / 255, (m * k + 127) / 255, (y * k + 127) / 255);
    }
}

// The scanlines of the QImage libjpeg decodes into.
struct Rows {
    uchar *bits;
    qsizetype stride;
    JDIMENSION width;
    JDIMENSION height;
};

void readPixels(jpeg_decompress_struct &cinfo, Rows rows)
{
    const auto common = reinterpret_cast<j_common_ptr>(&cinfo);
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != rows.width || cinfo.output_height != rows.height || cinfo.output_components != 4)
        throw Error(ErrorCode::NotAPicture, QStringLiteral("The JPEG picture changed its size while it was read"));
    const bool cmyk = cinfo.out_color_space == JCS_CMYK;
    JSAMPROW batch[kRowBatch];
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION wanted = std::min(kRowBatch, cinfo.output_height - first);
        for (JDIMENSION i = 0; i < wanted; ++i)
            batch[i] = rows.bits + qsizetype(first + i) * rows.stride;
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, batch, wanted);
        if (got == 0)
            fail(common, JERR_INPUT_EOF); // never with a memory source, but would loop forever
        for (JDIMENSION i = 0; cmyk && i < got; ++i)
            cmykToRgb32(batch[i], cinfo.output_width, cinfo.saw_Adobe_marker);
    }
    jpeg_finish_decompress(&cinfo); // reads on to the end marker, so a cut tail is found
}

// Turns the decoded picture upright as photo viewers do.
QImage orient(QImage image, int orientation)
{
    const auto rotated = [&](qreal degrees) { return image.transformed(QTransform().rotate(degrees)); };
    switch (orientation) {
    case 2:
        return std::move(image).mirrored(true, false);
    case 3:
        return std::move(image).mirrored(true, true);
    case 4:
        return std::move(image).mirrored(false, true);
    case 5: // transpose: rotate 90° clockwise, then mirror left to right
        return rotated(90).mirrored(true, false);
    case 6:
        return rotated(90);
    case 7: // transverse: rotate 90° clockwise, then mirror top to bottom
        return rotated(90).mirrored(false, true);
    case 8:
        return rotated(270);
    default:
        return image;
    }
}

// The picture's size as shown, after its orientation.
QSize shownSize(const jpeg_decompress_struct &cinfo, int orientation)
{
    const QSize stored(int(cinfo.image_width), int(cinfo.image_height));
    return swapsAxes(orientation) ? stored.transposed() : stored;
}

} // namespace

QSize probeJpeg(QByteArrayView data)
{
    Decoder d;
    d.run([&] { openJpeg(d, data); });
    const int orientation = exifOrientation(d.exif);
    // Refused only when even the smallest scale would not fit.
    qint64 bytes = 0;
    d.run([&] {
        chooseOutput(d.cinfo, QSize(1, 1));
        bytes = decodeBytes(d.cinfo, orientation);
    });
    refuseAbove(bytes);
    return shownSize(d.cinfo, orientation);
}

DecodedPicture decodeJpeg(QByteArrayView data, QSize minimum)
{
    Decoder d;
    d.run([&] { openJpeg(d, data); });
    const int orientation = exifOrientation(d.exif);
    const QSize stored(int(d.cinfo.image_width), int(d.cinfo.image_height));
    QSize target = stored;
    if (!minimum.isEmpty())
        target = (swapsAxes(orientation) ? minimum.transposed() : minimum).boundedTo(stored);
    qint64 bytes = 0;
    d.run([&] {
        chooseOutput(d.cinfo, target);
        bytes = decodeBytes(d.cinfo, orientation);
    });
    refuseAbove(bytes);

    QImage image(int(d.cinfo.output_width), int(d.cinfo.output_height), QImage::Format_RGB32);
    if (image.isNull())
        throw Error(ErrorCode::Limit, QStringLiteral("There is not enough memory for the JPEG picture"));
    const Rows rows{image.bits(), image.bytesPerLine(), d.cinfo.output_width, d.cinfo.output_height};
    d.run([&] { readPixels(d.cinfo, rows); });
    return {shownSize(d.cinfo, orientation), orient(std::move(image), orientation)};
}

} // namespace platform
