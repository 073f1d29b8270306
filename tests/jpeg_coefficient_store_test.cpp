// The coefficient store (codecs/jpeg_coefficient_store.h) against libjpeg's
// own block arrays: the same accesses give the same blocks through both,
// and files of several scans decode through both to the same bytes, in
// every way libjpeg uses the arrays (DC coefficients only, AC coefficients
// late or early, the windows of several rows that block smoothing reads).

#include "codecs/jpeg_coefficient_store.h"
#include "support/jpeg_writer.h"
#include "support/printers.h"

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio> // before jpeglib.h, which needs FILE and size_t
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace {

using jpeg_fixtures::JpegKind;
using jpeg_fixtures::jpegOf;
using jpeg_fixtures::JpegSettings;

// A decompressor whose failures longjmp to `jump`, keeping libjpeg's
// message code; with the coefficient store or libjpeg's own arrays.
struct Libjpeg {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    std::jmp_buf jump{};
    int failure = 0;

    explicit Libjpeg(bool compactStore)
    {
        cinfo.err = jpeg_std_error(&errors);
        errors.error_exit = [](j_common_ptr c) {
            auto *self = static_cast<Libjpeg *>(c->client_data);
            self->failure = c->err->msg_code;
            std::longjmp(self->jump, 1);
        };
        errors.output_message = [](j_common_ptr) {};
        jpeg_create_decompress(&cinfo);
        cinfo.client_data = this;
        if (compactStore)
            codecs::storeCoefficientsCompactly(cinfo);
    }
    ~Libjpeg() { jpeg_destroy_decompress(&cinfo); }
    Q_DISABLE_COPY_MOVE(Libjpeg)

    j_common_ptr common() { return reinterpret_cast<j_common_ptr>(&cinfo); }
};

// A linear congruential generator: the same sequence on every machine.
struct Random {
    quint32 state;
    quint32 next(quint32 bound)
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }
};

// The same arrays in libjpeg's own memory manager and in the store.
struct ArrayPair {
    Libjpeg own{false};
    Libjpeg ours{true};
    std::vector<jvirt_barray_ptr> ownArrays, ourArrays;

    ArrayPair(int count, bool preZero, JDIMENSION width, JDIMENSION rows, JDIMENSION maxAccess)
    {
        for (Libjpeg *l : {&own, &ours}) {
            auto &arrays = l == &own ? ownArrays : ourArrays;
            for (int i = 0; i < count; ++i)
                arrays.push_back((*l->cinfo.mem->request_virt_barray)(l->common(), JPOOL_IMAGE, preZero ? TRUE : FALSE,
                                                                      width, rows, maxAccess));
            (*l->cinfo.mem->realize_virt_arrays)(l->common());
        }
    }
    JBLOCKARRAY access(Libjpeg &l, int array, JDIMENSION start, JDIMENSION count, bool writable)
    {
        const auto &arrays = &l == &own ? ownArrays : ourArrays;
        return (*l.cinfo.mem->access_virt_barray)(l.common(), arrays[size_t(array)], start, count, writable);
    }
};

struct ArrayCase {
    const char *row;
    JDIMENSION width, rows, maxAccess;
    int arrays;
    bool preZero;
    int acPerMille; // of the blocks written, those given an AC coefficient
    int acFromStep; // and none before this step
    int steps;
    friend void PrintTo(const ArrayCase &c, std::ostream *out) { *out << c.row; }
};

class BlockArray : public testing::TestWithParam<ArrayCase> {};

// Random windows of random arrays, some writable and changed alike through
// both; each window must hold what libjpeg's own holds, and so must every
// row at the end.
TEST_P(BlockArray, HoldsWhatLibjpegsOwnHolds)
{
    const ArrayCase &c = GetParam();
    ArrayPair pair(c.arrays, c.preZero, c.width, c.rows, c.maxAccess);
    if (setjmp(pair.own.jump) != 0)
        FAIL() << "libjpeg's own array failed: message " << pair.own.failure;
    if (setjmp(pair.ours.jump) != 0)
        FAIL() << "the store failed: message " << pair.ours.failure;
    Random random{quint32(c.steps)};
    const size_t rowBytes = size_t(c.width) * sizeof(JBLOCK);
    const JDIMENSION window = std::min(c.maxAccess, c.rows);
    const auto change = [&](JBLOCKARRAY own, JBLOCKARRAY ours, JDIMENSION count, bool every, bool ac) {
        for (JDIMENSION r = 0; r < count; ++r)
            for (JDIMENSION x = 0; x < c.width; ++x) {
                if (!every && random.next(4) != 0)
                    continue;
                if (every)
                    std::memset(own[r][x], 0, sizeof(JBLOCK));
                own[r][x][0] = JCOEF(int(random.next(2048)) - 1024);
                if (ac && int(random.next(1000)) < c.acPerMille)
                    own[r][x][1 + random.next(63)] = JCOEF(int(random.next(64)) - 32);
                std::memcpy(ours[r][x], own[r][x], sizeof(JBLOCK));
            }
    };
    // First a pass from the top, as libjpeg's own arrays need (they leave
    // rows out of writing order undefined); those libjpeg does not zero
    // are written whole.
    for (int a = 0; a < c.arrays; ++a)
        for (JDIMENSION start = 0; start < c.rows; start += window) {
            const JDIMENSION count = std::min(window, c.rows - start);
            change(pair.access(pair.own, a, start, count, true), pair.access(pair.ours, a, start, count, true), count,
                   !c.preZero, false);
        }
    for (int step = 0; step < c.steps; ++step) {
        const int a = int(random.next(quint32(c.arrays)));
        const JDIMENSION count = 1 + random.next(window);
        const JDIMENSION start = random.next(c.rows - count + 1);
        const bool writable = random.next(2) == 0;
        const JBLOCKARRAY own = pair.access(pair.own, a, start, count, writable);
        const JBLOCKARRAY ours = pair.access(pair.ours, a, start, count, writable);
        for (JDIMENSION r = 0; r < count; ++r)
            ASSERT_EQ(std::memcmp(own[r], ours[r], rowBytes), 0)
                << "step " << step << ": array " << a << ", row " << start + r;
        if (writable)
            change(own, ours, count, false, step >= c.acFromStep);
    }
    for (int a = 0; a < c.arrays; ++a)
        for (JDIMENSION r = 0; r < c.rows; ++r)
            ASSERT_EQ(std::memcmp(pair.access(pair.own, a, r, 1, false)[0], pair.access(pair.ours, a, r, 1, false)[0],
                                  rowBytes),
                      0)
                << "at the end: array " << a << ", row " << r;
}

INSTANTIATE_TEST_SUITE_P(Table, BlockArray,
                         testing::Values(ArrayCase{"DcOnly", 37, 23, 5, 1, true, 0, 0, 400},
                                         ArrayCase{"DcOnlyThreeArraysInTurn", 21, 17, 10, 3, true, 0, 0, 600},
                                         ArrayCase{"OneAcCoefficientLate", 37, 23, 5, 2, true, 2, 500, 700},
                                         ArrayCase{"AcCoefficientsFromTheStart", 19, 31, 3, 2, true, 50, 0, 300},
                                         ArrayCase{"NotZeroedByLibjpeg", 13, 11, 5, 1, false, 0, 0, 200},
                                         ArrayCase{"NotZeroedByLibjpegThenAc", 13, 11, 5, 1, false, 20, 100, 200},
                                         ArrayCase{"WindowTallerThanTheArray", 9, 3, 15, 2, true, 0, 0, 100},
                                         ArrayCase{"OneBlockWide", 1, 40, 2, 1, true, 5, 60, 300}),
                         [](const auto &info) { return std::string(info.param.row); });

// One AC coefficient alone in a whole array, at place `k` of the first
// row's middle block, is kept when the window moves on, and shows up
// nowhere else.
void checkAloneCoefficient(int k, JCOEF value)
{
    ArrayPair pair(1, true, 3, 4, 1);
    if (setjmp(pair.own.jump) != 0)
        FAIL() << "libjpeg's own array failed: message " << pair.own.failure;
    if (setjmp(pair.ours.jump) != 0)
        FAIL() << "the store failed: message " << pair.ours.failure;
    for (JDIMENSION r = 0; r < 4; ++r) {
        pair.access(pair.own, 0, r, 1, true)[0][1][k] = r == 0 ? value : 0;
        pair.access(pair.ours, 0, r, 1, true)[0][1][k] = r == 0 ? value : 0;
    }
    for (const JDIMENSION r : {1u, 2u, 3u, 0u})
        ASSERT_EQ(std::memcmp(pair.access(pair.own, 0, r, 1, false)[0], pair.access(pair.ours, 0, r, 1, false)[0],
                              3 * sizeof(JBLOCK)),
                  0)
            << "coefficient " << k << " = " << value << ", row " << r;
}

// Each AC coefficient, with its lowest bit or its sign bit alone set.
TEST(BlockArrayCoefficient, EveryAcCoefficientAloneIsKept)
{
    for (int k = 1; k < DCTSIZE2; ++k)
        for (const JCOEF value : {JCOEF(1), JCOEF(-32768)})
            checkAloneCoefficient(k, value);
}

struct BadAccess {
    const char *row;
    JDIMENSION start, count;
    friend void PrintTo(const BadAccess &c, std::ostream *out) { *out << c.row; }
};

class BlockArrayAccess : public testing::TestWithParam<BadAccess> {};

// 10 rows, 4 at a time.
TEST_P(BlockArrayAccess, BeyondItsBoundsFailsAsInLibjpeg)
{
    const BadAccess &c = GetParam();
    ArrayPair pair(1, true, 8, 10, 4);
    for (Libjpeg *l : {&pair.own, &pair.ours}) {
        if (setjmp(l->jump) == 0) {
            pair.access(*l, 0, c.start, c.count, false);
            ADD_FAILURE() << (l == &pair.own ? "libjpeg's own array" : "the store") << " gave the rows";
        }
        EXPECT_EQ(l->failure, JERR_BAD_VIRTUAL_ACCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BlockArrayAccess,
                         testing::Values(BadAccess{"PastTheLastRow", 8, 3}, BadAccess{"MoreRowsThanAtOnce", 0, 5},
                                         BadAccess{"StartingPastTheEnd", 11, 0}),
                         [](const auto &info) { return std::string(info.param.row); });

// What libjpeg gives for `jpeg` at `scale` / 8, every row in its output
// colour space; or its message code when it fails.
struct Raw {
    QByteArray pixels;
    int failure = 0;
};

class RawDecode {
public:
    explicit RawDecode(bool compactStore) : libjpeg_(compactStore) {}

    Raw run(const QByteArray &jpeg, unsigned scale, bool smoothing)
    {
        if (setjmp(libjpeg_.jump) == 0)
            decode(jpeg, scale, smoothing);
        else
            result_.failure = libjpeg_.failure;
        return result_;
    }

private:
    void decode(const QByteArray &jpeg, unsigned scale, bool smoothing)
    {
        jpeg_decompress_struct &cinfo = libjpeg_.cinfo;
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(jpeg.constData()), (unsigned long)(jpeg.size()));
        jpeg_read_header(&cinfo, TRUE);
        cinfo.scale_num = scale;
        cinfo.scale_denom = 8;
        cinfo.do_block_smoothing = smoothing ? TRUE : FALSE;
        jpeg_start_decompress(&cinfo);
        const qsizetype stride = qsizetype(cinfo.output_width) * cinfo.output_components;
        result_.pixels.resize(stride * qsizetype(cinfo.output_height));
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row =
                reinterpret_cast<JSAMPROW>(result_.pixels.data() + stride * qsizetype(cinfo.output_scanline));
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
    }

    Libjpeg libjpeg_;
    Raw result_;
};

// Soft waves under a fine grain: AC coefficients in every block.
QImage textured(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    Random random{7};
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            const int wave = int(60 * std::sin(x / 9.0) * std::cos(y / 13.0));
            const int grain = int(random.next(24)) - 12;
            image.setPixel(x, y,
                           qRgb(qBound(0, 128 + wave + grain, 255), qBound(0, 100 - wave / 2 + grain, 255),
                                qBound(0, 150 + x % 50 - grain, 255)));
        }
    return image;
}

jpeg_scan_info scan(std::initializer_list<int> components, int ss, int se, int ah, int al)
{
    jpeg_scan_info s{};
    for (const int c : components)
        s.component_index[s.comps_in_scan++] = c;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    return s;
}

struct DecodeCase {
    const char *row;
    QSize size;
    JpegSettings settings;
    unsigned scale; // of 8
    bool smoothing;
    friend void PrintTo(const DecodeCase &c, std::ostream *out) { *out << c.row; }
};

class StoreDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(StoreDecode, GivesTheBytesOfLibjpegsOwnArrays)
{
    const DecodeCase &c = GetParam();
    const QByteArray jpeg = jpegOf(textured(c.size), c.settings);
    const Raw expected = RawDecode(false).run(jpeg, c.scale, c.smoothing);
    ASSERT_EQ(expected.failure, 0);
    ASSERT_FALSE(expected.pixels.isEmpty());
    const Raw got = RawDecode(true).run(jpeg, c.scale, c.smoothing);
    ASSERT_EQ(got.failure, 0);
    EXPECT_TRUE(got.pixels == expected.pixels);
}

// DC scans alone leave every AC coefficient unknown: block smoothing then
// estimates some from the DC coefficients of the neighbours, reading
// windows of several rows out of the compact arrays.
const std::vector<jpeg_scan_info> kDcOnly = {scan({0, 1, 2}, 0, 0, 0, 0)};
const std::vector<jpeg_scan_info> kGreyDcOnly = {scan({0}, 0, 0, 0, 0)};
const std::vector<jpeg_scan_info> kCmykDcOnly = {scan({0, 1, 2, 3}, 0, 0, 0, 0)};
// DC refined bit by bit, in scans of one component each: windows read,
// changed and written back many times.
const std::vector<jpeg_scan_info> kDcRefined = {scan({0}, 0, 0, 0, 2), scan({1, 2}, 0, 0, 0, 2),
                                                scan({0, 1, 2}, 0, 0, 2, 1), scan({2}, 0, 0, 1, 0),
                                                scan({0, 1}, 0, 0, 1, 0)};
// The first AC band of the luma alone, after the DC: the chroma stays
// compact while the luma takes its full size.
const std::vector<jpeg_scan_info> kLumaAcBand = {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 5, 0, 1)};

INSTANTIATE_TEST_SUITE_P(
    Table, StoreDecode,
    testing::Values(
        DecodeCase{"DcOnly444SmoothedFullSize",
                   {203, 141},
                   {.progressive = true, .fullChroma = true, .scans = kDcOnly},
                   8,
                   true},
        DecodeCase{"DcOnly420SmoothedFullSize", {203, 141}, {.progressive = true, .scans = kDcOnly}, 8, true},
        DecodeCase{"DcOnly420SmoothedAtTwoEighths", {203, 141}, {.progressive = true, .scans = kDcOnly}, 2, true},
        DecodeCase{"DcOnly420AtOneEighth", {203, 141}, {.progressive = true, .scans = kDcOnly}, 1, false},
        DecodeCase{"DcOnlyGreySmoothed",
                   {90, 61},
                   {.kind = JpegKind::Grayscale, .progressive = true, .scans = kGreyDcOnly},
                   8,
                   true},
        DecodeCase{"DcOnlyCmykSmoothed",
                   {90, 61},
                   {.kind = JpegKind::Cmyk, .progressive = true, .scans = kCmykDcOnly},
                   8,
                   true},
        DecodeCase{"DcRefinedSmoothed", {203, 141}, {.progressive = true, .scans = kDcRefined}, 8, true},
        DecodeCase{"LumaAcBandSmoothed", {203, 141}, {.progressive = true, .scans = kLumaAcBand}, 8, true},
        DecodeCase{"EveryScan420SmoothedFullSize", {203, 141}, {.progressive = true}, 8, true},
        DecodeCase{"EveryScan444AtTwoEighths", {203, 141}, {.progressive = true, .fullChroma = true}, 2, true},
        DecodeCase{"EveryScan444AtOneEighth", {203, 141}, {.progressive = true, .fullChroma = true}, 1, false},
        DecodeCase{"EveryScanGrey", {90, 61}, {.kind = JpegKind::Grayscale, .progressive = true}, 8, true},
        DecodeCase{"EveryScanCmyk", {90, 61}, {.kind = JpegKind::Cmyk, .progressive = true}, 4, true},
        DecodeCase{"EveryScanArithmetic", {90, 61}, {.progressive = true, .arithmetic = true}, 8, true},
        DecodeCase{"ScanPerCoefficientBit",
                   {40, 27},
                   {.kind = JpegKind::Grayscale, .progressive = true, .scans = jpeg_fixtures::scanPerCoefficientBit(1)},
                   8,
                   true}),
    [](const auto &info) { return std::string(info.param.row); });

// A file cut short fails with the store as with libjpeg's own arrays;
// what libjpeg decoded before the end is the same.
TEST(StoreDecodeCut, FailsOrEndsAsWithLibjpegsOwnArrays)
{
    const QByteArray whole = jpegOf(textured({203, 141}), {.progressive = true});
    for (const qsizetype length : {whole.size() / 5, whole.size() / 2, whole.size() - 2}) {
        const QByteArray cut = whole.left(length);
        const Raw expected = RawDecode(false).run(cut, 8, true);
        const Raw got = RawDecode(true).run(cut, 8, true);
        EXPECT_EQ(got.failure, expected.failure) << length << " bytes";
        EXPECT_TRUE(got.pixels == expected.pixels) << length << " bytes";
    }
}

} // namespace
