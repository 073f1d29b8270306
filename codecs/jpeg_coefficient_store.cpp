#include "codecs/jpeg_coefficient_store.h"

#include <bit>
#include <cstdint>
#include <cstdio> // before jpeglib.h, which needs FILE and size_t
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

namespace codecs {

namespace {

static_assert(sizeof(JCOEF) == 2 && sizeof(JBLOCK) == 16 * sizeof(std::uint64_t));

// A block read as 16 words: the bits of the first word that hold
// coefficients 1 to 3, the DC coefficient (0) masked out.
constexpr std::uint64_t kFirstWordAcBits =
    std::endian::native == std::endian::little ? ~std::uint64_t(0xFFFF) : ~(std::uint64_t(0xFFFF) << 48);

// One component's block array. While `full` is null it keeps the DC
// coefficient of every block in `dc` and hands out rows of `window`, whose
// AC slots are all zero but where libjpeg has written since the window was
// filled; once an AC coefficient shows up, `full` holds every block and is
// handed out itself.
struct BlockArray {
    JDIMENSION width;      // blocks a row
    JDIMENSION rows;       // block rows
    JDIMENSION maxAccess;  // rows accessed at once, at most
    JCOEF *dc;             // rows × width, row after row
    JBLOCKARRAY window;    // windowRows rows of width blocks
    JDIMENSION windowRows; // min(maxAccess, rows)
    JDIMENSION windowStart;
    JDIMENSION filled; // the window holds this many rows from windowStart
    bool written;      // handed out as writable since it was filled
    JBLOCKARRAY full;
};

BlockArray &arrayOf(jvirt_barray_ptr ptr)
{
    return *reinterpret_cast<BlockArray *>(ptr);
}

void zeroRows(JBLOCKARRAY rows, JDIMENSION count, JDIMENSION width)
{
    for (JDIMENSION r = 0; r < count; ++r)
        std::memset(rows[r], 0, size_t(width) * sizeof(JBLOCK));
}

// Whether any block of `row` has an AC coefficient that is not zero: the
// OR of the blocks' 16 words, read in place, the first word of each block
// ORed apart so that its DC is masked out once at the end. Only windows
// handed out as writable are checked, so each row once a scan.
bool hasAc(const JBLOCK *row, JDIMENSION width)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(row);
    const auto word = [&bytes](int i) {
        std::uint64_t w;
        std::memcpy(&w, bytes + i * sizeof w, sizeof w);
        return w;
    };
    std::uint64_t first = 0, rest = 0;
    for (JDIMENSION x = 0; x < width; ++x, bytes += sizeof(JBLOCK)) {
        first |= word(0);
        rest |= ((word(1) | word(2)) | (word(3) | word(4))) | ((word(5) | word(6)) | (word(7) | word(8))) |
                ((word(9) | word(10)) | (word(11) | word(12))) | ((word(13) | word(14)) | word(15));
    }
    return ((first & kFirstWordAcBits) | rest) != 0;
}

// Takes the whole array: every block from its DC, then the window as it
// was left. May fail as libjpeg's allocations do (out of memory).
void takeFullSize(j_common_ptr cinfo, BlockArray &a)
{
    JBLOCKARRAY full = (*cinfo->mem->alloc_barray)(cinfo, JPOOL_IMAGE, a.width, a.rows);
    zeroRows(full, a.rows, a.width);
    for (JDIMENSION r = 0; r < a.rows; ++r) {
        const JCOEF *dc = a.dc + size_t(r) * a.width;
        for (JDIMENSION x = 0; x < a.width; ++x)
            full[r][x][0] = dc[x];
    }
    for (JDIMENSION r = 0; r < a.filled; ++r)
        std::memcpy(full[a.windowStart + r], a.window[r], size_t(a.width) * sizeof(JBLOCK));
    a.full = full;
}

// Takes back what libjpeg may have written into the window: its DC
// coefficients, or the whole window and all else if it holds AC ones.
void foldWindow(j_common_ptr cinfo, BlockArray &a)
{
    for (JDIMENSION r = 0; r < a.filled; ++r)
        if (hasAc(a.window[r], a.width)) {
            takeFullSize(cinfo, a);
            return;
        }
    for (JDIMENSION r = 0; r < a.filled; ++r) {
        JCOEF *dc = a.dc + size_t(a.windowStart + r) * a.width;
        const JBLOCKROW row = a.window[r];
        for (JDIMENSION x = 0; x < a.width; ++x)
            dc[x] = row[x][0];
    }
    a.written = false;
}

// The window's AC slots are zero, so only the DC coefficients are written.
void fillWindow(BlockArray &a, JDIMENSION start, JDIMENSION count)
{
    for (JDIMENSION r = 0; r < count; ++r) {
        const JCOEF *dc = a.dc + size_t(start + r) * a.width;
        const JBLOCKROW row = a.window[r];
        for (JDIMENSION x = 0; x < a.width; ++x)
            row[x][0] = dc[x];
    }
    a.windowStart = start;
    a.filled = count;
}

// The arrays are made at once rather than in realize_virt_arrays: they
// need no backing store, and the compact part is small. Each is zeroed,
// whether or not libjpeg asks for that (pre_zero).
jvirt_barray_ptr requestBlockArray(j_common_ptr cinfo, int pool, boolean, JDIMENSION width, JDIMENSION rows,
                                   JDIMENSION maxAccess)
{
    if (pool != JPOOL_IMAGE)
        ERREXIT1(cinfo, JERR_BAD_POOL_ID, pool);
    jpeg_memory_mgr &mem = *cinfo->mem;
    auto *a = new ((*mem.alloc_small)(cinfo, JPOOL_IMAGE, sizeof(BlockArray))) BlockArray{};
    a->width = width;
    a->rows = rows;
    a->maxAccess = maxAccess;
    const size_t dcBytes = size_t(width) * rows * sizeof(JCOEF);
    a->dc = static_cast<JCOEF *>((*mem.alloc_large)(cinfo, JPOOL_IMAGE, dcBytes));
    std::memset(a->dc, 0, dcBytes);
    a->windowRows = maxAccess < rows ? maxAccess : rows;
    a->window = (*mem.alloc_barray)(cinfo, JPOOL_IMAGE, width, a->windowRows);
    zeroRows(a->window, a->windowRows, width);
    return reinterpret_cast<jvirt_barray_ptr>(a);
}

// A window to write holds the rows asked for: it stays small enough for
// the processor's cache, where libjpeg has just written it when it is
// taken back. A window to read holds `maxAccess` rows and moves only when
// the rows asked for leave it, as libjpeg's own does on backing store:
// forward, it then starts at the first row asked for; backward, it ends
// at the last. libjpeg-turbo 2.1's block smoothing reads a row past those
// it asks for, which the window then holds.
JBLOCKARRAY accessBlockArray(j_common_ptr cinfo, jvirt_barray_ptr ptr, JDIMENSION start, JDIMENSION count,
                             boolean writable)
{
    BlockArray &a = arrayOf(ptr);
    if (start > a.rows || count > a.rows - start || count > a.maxAccess)
        ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    const bool inWindow = start >= a.windowStart && start + count <= a.windowStart + a.filled;
    if (a.full == nullptr && (writable || !inWindow)) {
        if (a.written)
            foldWindow(cinfo, a);
        if (a.full == nullptr) {
            const JDIMENSION last = a.rows - a.windowRows; // the last start of a whole window
            if (writable)
                fillWindow(a, start, count);
            else if (start > a.windowStart || a.filled == 0)
                fillWindow(a, start < last ? start : last, a.windowRows);
            else
                fillWindow(a, start + count > a.windowRows ? start + count - a.windowRows : 0, a.windowRows);
        }
    }
    if (a.full != nullptr)
        return a.full + start;
    a.written = a.written || writable != FALSE;
    return a.window + (start - a.windowStart);
}

} // namespace

void storeCoefficientsCompactly(jpeg_decompress_struct &cinfo)
{
    cinfo.mem->request_virt_barray = requestBlockArray;
    cinfo.mem->access_virt_barray = accessBlockArray;
}

} // namespace codecs
