// Follows ITU-T T.81 | ISO/IEC 10918-1 (JPEG) as libjpeg-turbo decodes it,
// JFIF (ITU-T T.871) and Adobe's APP14 for the colour transform, and Exif
// (CIPA DC-008) for the orientation tag.

#include "codecs/decoders.h"

#include "codecs/byte_source.h"
#include "codecs/jpeg_coefficient_store.h"
#include "platform/error.h"
#include "codecs/frame_accumulator.h"
#include "codecs/jpeg_decoder_p.h"
#include "codecs/jpeg_scan_filter.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio> // before jpeglib.h, which needs FILE and size_t
#include <new>
#include <optional>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace codecs {

namespace {

// A progressive file of an ordinary encoder has about ten scans (libjpeg's
// own progression writes ten for a colour picture, optimising encoders a few
// dozen). Each scan makes libjpeg visit every block of the components it
// covers, however few bytes the scan holds, so a small hostile file of many
// thousands of scans keeps a decode busy for minutes. TurboJPEG guards with
// 500 scans; we allow twice that.
constexpr int kMaxScans = 1000;

// The most memory libjpeg may take for a picture stored in one scan
// (baseline), its own buffers among it: what keeps a helper well below
// 64 MiB resident with its libraries and the frame. At a reduced scale
// such a picture needs a few MiB whatever its size.
constexpr qint64 kMaxLibjpegBytes = qint64(40) << 20;

// The same for a picture stored in several scans (progressive): its
// coefficients are kept until the last scan, at full size whatever the
// scale. A component that needs its DC coefficients alone (see
// keepsDcOnly) keeps those (2 bytes a block), every other one all 64 of
// them (128 bytes a block). Converting what a viewer opens comes first: at
// 1/8, 512 MiB take any 4:4:4 or grey picture libjpeg opens (65500 pixels
// a side: 402 MiB), and any 4:2:0 one whose frame pixels each span 8
// chroma blocks a side (16 × 16 pixels each); a 4:2:0 one reduced less
// than that, whose chroma is scaled from all of its coefficients, up to
// about 515 million pixels; at full size, any picture up to 89 million
// pixels at 4:4:4.
// The helper's address space is sized to hold it. Beyond it the picture is
// refused before the decode starts, saying what this decode would keep.
constexpr qint64 kMaxProgressiveLibjpegBytes = qint64(512) << 20;

// Rows handed to each jpeg_read_scanlines call: libjpeg's row groups are
// at most 4 rows, so none comes back one row at a time.
constexpr JDIMENSION kRowBatch = 4;

// libjpeg-turbo accesses a progressive file's block rows 5 iMCU rows at a
// time (for block smoothing, even when it is off): the coefficient store's
// window of whole blocks.
constexpr qint64 kProgressiveAccessRows = 5;

// The Exif APP1 segment starts with this, then holds a TIFF block.
constexpr QByteArrayView kExifHeader("Exif\0\0", 6);

// QImage::Format_RGB32 in memory: 0xffRRGGBB as a native 32-bit word.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_BGRA;
#else
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_ARGB;
#endif

// One libjpeg decompressor with our error manager, scan guard, Exif reader
// and input, which reads the picture as a stream. libjpeg reports failures
// through callbacks; they longjmp back into run(), which throws from there,
// away from libjpeg's C frames. No C++ exception may pass through those
// frames either: the callbacks catch them and fail the libjpeg way.
struct Decoder {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    jpeg_source_mgr input{};
    ByteStream stream;
    std::jmp_buf jump{};
    platform::ErrorCode failure = platform::ErrorCode::NotAPicture;
    char message[JMSG_LENGTH_MAX] = {};
    // An error the input raised (a read that failed), given back as it was.
    std::optional<platform::Error> inputError;
    // The TIFF block of the first Exif segment, and the APP1 segment being
    // read while it may be that one.
    QByteArray exif;
    QByteArray segment;
    bool exifFound = false;
    // When the decode needs only some scans: what leaves out the others,
    // and the bytes it kept of the last piece read.
    std::optional<JpegScanFilter> filter;
    QByteArray filtered;

    explicit Decoder(ByteSource &source);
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
        if (inputError)
            throw *inputError;
        if (failure == platform::ErrorCode::Limit)
            throw platform::Error(
                failure,
                QStringLiteral("The JPEG picture is too large to read: %1").arg(QString::fromLocal8Bit(message)));
        throw platform::Error(
            failure,
            QStringLiteral("The JPEG picture is damaged or cut short: %1").arg(QString::fromLocal8Bit(message)));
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
        d.failure = platform::ErrorCode::Limit;
        break;
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE: // a buffer beyond max_memory_to_use
        d.failure = platform::ErrorCode::Limit;
        std::snprintf(d.message, sizeof d.message, "it needs more than the %lld MiB of working memory a decode may use",
                      static_cast<long long>(cinfo->mem->max_memory_to_use >> 20));
        std::longjmp(d.jump, 1);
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
    d.failure = platform::ErrorCode::Limit;
    std::snprintf(d.message, sizeof d.message, "more than %d scans", kMaxScans);
    std::longjmp(d.jump, 1);
}

Decoder::Decoder(ByteSource &source) : stream(source, 0, "JPEG")
{
    jpeg_std_error(&errors);
    errors.error_exit = onError;
    errors.emit_message = onMessage;
    errors.output_message = onOutput;
    cinfo.err = &errors;
    cinfo.client_data = this; // kept by jpeg_create_decompress
    progress.progress_monitor = onProgress;
}

void initSource(j_decompress_ptr) {}

void termSource(j_decompress_ptr) {}

// The next bytes of the stream. The end of the file is an error: libjpeg
// would go on with a made-up end marker and leave the rest grey.
boolean fillInput(j_decompress_ptr cinfo)
{
    Decoder &d = decoderOf(reinterpret_cast<j_common_ptr>(cinfo));
    QByteArrayView bytes;
    try {
        // Through the filter, until something is kept or the file ends.
        for (bytes = d.stream.next(); d.filter && !bytes.isEmpty(); bytes = d.stream.next()) {
            d.filtered.clear();
            d.filter->pass(bytes, d.filtered);
            if (!d.filtered.isEmpty()) {
                bytes = d.filtered;
                break;
            }
        }
    } catch (const platform::Error &e) {
        d.inputError = e;
    } catch (const std::bad_alloc &) {
        d.inputError = platform::Error(platform::ErrorCode::Limit, QStringLiteral("the decoder ran out of memory"));
    }
    if (d.inputError) // out of the handler first: a longjmp must not leave one
        std::longjmp(d.jump, 1);
    if (bytes.isEmpty())
        fail(reinterpret_cast<j_common_ptr>(cinfo), JERR_INPUT_EOF);
    d.input.next_input_byte = reinterpret_cast<const JOCTET *>(bytes.data());
    d.input.bytes_in_buffer = size_t(bytes.size());
    return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    Decoder &d = decoderOf(reinterpret_cast<j_common_ptr>(cinfo));
    // What is skipped counts the bytes kept, so through the filter they are
    // read.
    while (d.filter && size_t(count) > d.input.bytes_in_buffer) {
        count -= long(d.input.bytes_in_buffer);
        d.input.bytes_in_buffer = 0;
        fillInput(cinfo);
    }
    if (size_t(count) <= d.input.bytes_in_buffer) {
        d.input.next_input_byte += count;
        d.input.bytes_in_buffer -= size_t(count);
        return;
    }
    d.stream.skip(qint64(count) - qint64(d.input.bytes_in_buffer)); // past the end: the next fill fails
    d.input.bytes_in_buffer = 0;
}

unsigned readByte(j_decompress_ptr cinfo)
{
    jpeg_source_mgr *src = cinfo->src;
    if (src->bytes_in_buffer == 0)
        (*src->fill_input_buffer)(cinfo);
    --src->bytes_in_buffer;
    return *src->next_input_byte++;
}

// APP1 marker processor: keeps the TIFF block of the first Exif segment
// and passes over every other APP1 (XMP among them) without keeping it, so
// that a file of many large APP1 segments costs no memory.
boolean readApp1(j_decompress_ptr cinfo)
{
    const unsigned high = readByte(cinfo);
    qint64 remaining = qint64(high << 8 | readByte(cinfo)) - 2; // the length counts its own 2 bytes
    if (remaining < 0)
        fail(reinterpret_cast<j_common_ptr>(cinfo), JERR_BAD_LENGTH);
    Decoder &d = decoderOf(reinterpret_cast<j_common_ptr>(cinfo));
    jpeg_source_mgr *src = cinfo->src;
    bool keep = !d.exifFound;
    d.segment.clear();
    while (remaining > 0) {
        if (src->bytes_in_buffer == 0)
            (*src->fill_input_buffer)(cinfo);
        const qint64 n = std::min(remaining, qint64(src->bytes_in_buffer));
        if (keep) {
            bool kept = true;
            try {
                d.segment.append(reinterpret_cast<const char *>(src->next_input_byte), qsizetype(n));
            } catch (const std::bad_alloc &) {
                kept = false;
            }
            if (!kept)
                fail(reinterpret_cast<j_common_ptr>(cinfo), JERR_OUT_OF_MEMORY);
            if (d.segment.size() >= kExifHeader.size() && !d.segment.startsWith(kExifHeader))
                keep = false;
        }
        src->next_input_byte += n;
        src->bytes_in_buffer -= size_t(n);
        remaining -= n;
    }
    if (keep && d.segment.startsWith(kExifHeader)) {
        d.segment.remove(0, kExifHeader.size()); // in place: nothing may throw here
        d.exif.swap(d.segment);
        d.exifFound = true;
    }
    d.segment.clear();
    return TRUE;
}

void openJpeg(Decoder &d)
{
    jpeg_create_decompress(&d.cinfo);
    d.cinfo.mem->max_memory_to_use = long(kMaxLibjpegBytes); // until the header says which kind
    d.cinfo.progress = &d.progress;
    d.input.init_source = initSource;
    d.input.fill_input_buffer = fillInput;
    d.input.skip_input_data = skipInput;
    d.input.resync_to_restart = jpeg_resync_to_restart;
    d.input.term_source = termSource;
    d.cinfo.src = &d.input;
    jpeg_set_marker_processor(&d.cinfo, JPEG_APP0 + 1, readApp1);
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK)
        fail(reinterpret_cast<j_common_ptr>(&d.cinfo), JERR_NO_IMAGE);
}

// The most libjpeg may take for this picture (set once its header is read).
qint64 memoryLimitOf(jpeg_decompress_struct &cinfo)
{
    return jpeg_has_multiple_scans(&cinfo) ? kMaxProgressiveLibjpegBytes : kMaxLibjpegBytes;
}

// Picks the colour conversion and the DCT scale for a frame of `target`
// (in the file's own axes), has libjpeg size the output, and bounds its
// memory.
void chooseOutput(jpeg_decompress_struct &cinfo, QSize target)
{
    cinfo.mem->max_memory_to_use = long(memoryLimitOf(cinfo));
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : kRgb32Space;
    cinfo.scale_num = jpeg::reducedScale(QSize(int(cinfo.image_width), int(cinfo.image_height)), target).numerator;
    cinfo.scale_denom = jpeg::kScaleDenominator;
    jpeg_calc_output_dimensions(&cinfo);
}

qint64 roundUp(qint64 value, qint64 step)
{
    return (value + step - 1) / step * step;
}

// A frame pixel spans at least this many blocks of a component, across and
// down, before that component's blocks may be taken as flat (see
// keepsDcOnly). A flat block moves its colour within the block only, so
// only a block that a frame pixel's edge cuts puts colour on the wrong
// side: at most half a block of each edge, about 2 / 8 of the frame
// pixel's area, each of whose pixels is off by its difference from its
// block's mean, and that is small in a photograph's chroma; besides,
// where a colour is near saturation, the conversion to RGB clips a flat
// block's pixels otherwise. Below it every coefficient is kept, as the
// scale asks.
constexpr qint64 kFlatBlocksAFramePixel = 8;

// Whether component `c` of a progressive file needs its DC coefficients
// alone when the picture, stored at `stored` pixels, is decoded for a
// frame of `target` at the chosen scale; if so its AC scans can be left
// out, as they can once the first scan, whose header is read with the
// file's, is a DC scan (as every encoder writes them). A component decoded
// at one pixel a block needs nothing else. One decoded at a few pixels a
// block (libjpeg scales 4:2:0 chroma at 2 x 2 pixels a block at 1/8, so
// that it needs no upsampling) needs its AC coefficients for how its
// colour is spread within the block, but not for its mean, which is the
// DC coefficient alone: where each frame pixel averages many of its
// blocks, it is decoded as if every block were flat.
bool keepsDcOnly(const jpeg_decompress_struct &cinfo, const jpeg_component_info &c, QSize stored, QSize target)
{
    if (!cinfo.progressive_mode || cinfo.Ss != 0)
        return false;
    if (c.DCT_scaled_size == 1)
        return true;
    if (c.DCT_scaled_size >= DCTSIZE || target.isEmpty())
        return false;
    // Picture pixels a block of `c` stands for, across and down.
    const qint64 blockWidth = qint64(DCTSIZE) * cinfo.max_h_samp_factor / c.h_samp_factor;
    const qint64 blockHeight = qint64(DCTSIZE) * cinfo.max_v_samp_factor / c.v_samp_factor;
    return stored.width() >= kFlatBlocksAFramePixel * blockWidth * target.width() &&
           stored.height() >= kFlatBlocksAFramePixel * blockHeight * target.height();
}

// The bytes of libjpeg's own buffers at the chosen scale: for a file of
// several scans the whole-picture coefficients this decode keeps (at full
// size whatever the scale: the DC coefficients alone where they are all it
// needs, with the store's window of whole blocks; all 64 elsewhere), and
// at least one row of blocks of samples a component.
struct Work {
    qint64 coefficients = 0;
    qint64 samples = 0;
};

Work workOf(jpeg_decompress_struct &cinfo, QSize target)
{
    const QSize stored(int(cinfo.image_width), int(cinfo.image_height));
    Work work;
    const bool wholeImage = jpeg_has_multiple_scans(&cinfo);
    for (int ci = 0; ci < cinfo.num_components; ++ci) {
        const jpeg_component_info &c = cinfo.comp_info[ci];
        work.samples += qint64(c.downsampled_width) * c.v_samp_factor * c.DCT_scaled_size;
        if (!wholeImage)
            continue;
        const qint64 width = roundUp(c.width_in_blocks, c.h_samp_factor);
        const qint64 rows = roundUp(c.height_in_blocks, c.v_samp_factor);
        if (keepsDcOnly(cinfo, c, stored, target))
            work.coefficients +=
                width * rows * qint64(sizeof(JCOEF)) +
                width * std::min(rows, kProgressiveAccessRows * c.v_samp_factor) * qint64(sizeof(JBLOCK));
        else
            work.coefficients += width * rows * qint64(sizeof(JBLOCK));
    }
    return work;
}

qint64 mebibytes(qint64 bytes)
{
    return (bytes + (1 << 20) - 1) >> 20;
}

// Refuses, before libjpeg allocates anything large, a picture whose
// buffers would not fit in `limit`; says which buffer.
void refuseBeyondMemory(const Work &work, qint64 limit, QSize stored)
{
    if (work.coefficients + work.samples <= limit)
        return;
    const QString picture = QStringLiteral("%1 × %2").arg(stored.width()).arg(stored.height());
    if (work.coefficients > 0)
        throw platform::Error(platform::ErrorCode::Limit,
                              QStringLiteral("The JPEG picture of %1 pixels is stored in several scans "
                                             "(progressive), which at this scale keeps %2 MiB of "
                                             "coefficients while it decodes, more than the %3 MiB a decode "
                                             "may use")
                                  .arg(picture)
                                  .arg(mebibytes(work.coefficients))
                                  .arg(limit >> 20));
    throw platform::Error(platform::ErrorCode::Limit,
                          QStringLiteral("The JPEG picture of %1 pixels needs %2 MiB to decode, more than "
                                         "the %3 MiB a decode may use")
                              .arg(picture)
                              .arg(mebibytes(work.samples))
                              .arg(limit >> 20));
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

// Decodes every row into `frame`, through `rows` (kRowBatch rows of the
// output's width).
void readPixels(jpeg_decompress_struct &cinfo, FrameAccumulator &frame, uchar *rows)
{
    const auto common = reinterpret_cast<j_common_ptr>(&cinfo);
    if (jpeg_has_multiple_scans(&cinfo))
        storeCoefficientsCompactly(cinfo);
    jpeg_start_decompress(&cinfo);
    if (QSize(int(cinfo.output_width), int(cinfo.output_height)) != frame.sourceSize() || cinfo.output_components != 4)
        throw platform::Error(platform::ErrorCode::NotAPicture,
                              QStringLiteral("The JPEG picture changed its size while it was read"));
    const bool cmyk = cinfo.out_color_space == JCS_CMYK;
    const qsizetype stride = qsizetype(cinfo.output_width) * 4;
    JSAMPROW batch[kRowBatch];
    for (JDIMENSION i = 0; i < kRowBatch; ++i)
        batch[i] = rows + qsizetype(i) * stride;
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, batch, std::min(kRowBatch, cinfo.output_height - first));
        if (got == 0)
            fail(common, JERR_INPUT_EOF); // our input never suspends, but this would loop for ever
        for (JDIMENSION i = 0; i < got; ++i) {
            if (cmyk)
                cmykToRgb32(batch[i], cinfo.output_width, cinfo.saw_Adobe_marker);
            frame.addRow(first + i, reinterpret_cast<const QRgb *>(batch[i]));
        }
    }
    jpeg_finish_decompress(&cinfo); // reads on to the end marker, so a cut tail is found
}

// A component that needs its DC coefficients alone (see keepsDcOnly) has
// its AC scans left out (see JpegScanFilter), from the
// bytes libjpeg holds already on. For the first scan's header is read by
// now, only a file whose first scan is a DC scan, as every encoder writes
// them, is filtered.
void leaveOutUnneededScans(Decoder &d, QSize target)
{
    jpeg_decompress_struct &cinfo = d.cinfo;
    const QSize stored(int(cinfo.image_width), int(cinfo.image_height));
    std::vector<int> dcOnly;
    for (int ci = 0; ci < cinfo.num_components; ++ci)
        if (keepsDcOnly(cinfo, cinfo.comp_info[ci], stored, target))
            dcOnly.push_back(cinfo.comp_info[ci].component_id);
    if (dcOnly.empty())
        return;
    d.filter.emplace(std::move(dcOnly));
    QByteArray held;
    d.filter->pass(
        QByteArrayView(reinterpret_cast<const char *>(d.input.next_input_byte), qsizetype(d.input.bytes_in_buffer)),
        held);
    d.filtered.swap(held);
    d.input.next_input_byte = reinterpret_cast<const JOCTET *>(d.filtered.constData());
    d.input.bytes_in_buffer = size_t(d.filtered.size());
    // Nothing is missing that the output could show: no estimating of it.
    cinfo.do_block_smoothing = FALSE;
}

// The picture's size as shown, after its orientation.
QSize shownSize(const jpeg_decompress_struct &cinfo, int orientation)
{
    const QSize stored(int(cinfo.image_width), int(cinfo.image_height));
    return jpeg::swapsAxes(orientation) ? stored.transposed() : stored;
}

} // namespace

QSize probeJpeg(ByteSource &source)
{
    Decoder d(source);
    d.run([&] { openJpeg(d); });
    const int orientation = jpeg::exifOrientation(d.exif);
    // The smallest scale, which keeps the least: refused is only what no
    // decode of the picture could take.
    Work work;
    d.run([&] {
        chooseOutput(d.cinfo, QSize(1, 1));
        work = workOf(d.cinfo, QSize(1, 1));
    });
    refuseBeyondMemory(work, memoryLimitOf(d.cinfo), QSize(int(d.cinfo.image_width), int(d.cinfo.image_height)));
    return shownSize(d.cinfo, orientation);
}

Picture decodeJpeg(ByteSource &source, QSize frameSize)
{
    Decoder d(source);
    d.run([&] { openJpeg(d); });
    const int orientation = jpeg::exifOrientation(d.exif);
    const QSize stored(int(d.cinfo.image_width), int(d.cinfo.image_height));
    const QSize shown = shownSize(d.cinfo, orientation);
    // The frame in the file's own axes: the picture is reduced as stored,
    // and the small result turned upright.
    const QSize frame = frameSize.isEmpty() ? shown : frameSize;
    const QSize target = jpeg::swapsAxes(orientation) ? frame.transposed() : frame;
    Work work;
    d.run([&] {
        chooseOutput(d.cinfo, target);
        work = workOf(d.cinfo, target);
    });
    refuseBeyondMemory(work, memoryLimitOf(d.cinfo), stored);

    // libjpeg scales whole 8 × 8 blocks: its last column and row of output
    // pixels may stand partly for the encoder's padding past the picture's
    // edge (a 203-pixel side at 6/8 is 152.25 output pixels, given as 153).
    // The frame covers the picture itself, each output pixel standing for
    // 8 / scale_num of its pixels, the last ones cut at its edge.
    FrameAccumulator accumulator(stored, int(d.cinfo.scale_num), int(d.cinfo.scale_denom), target);
    leaveOutUnneededScans(d, target);
    std::vector<uchar> rows(size_t(d.cinfo.output_width) * 4 * kRowBatch);
    d.run([&] { readPixels(d.cinfo, accumulator, rows.data()); });
    return {shown, jpeg::orient(accumulator.frame(true), orientation)};
}

} // namespace codecs
