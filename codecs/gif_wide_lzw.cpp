#include "codecs/gif_wide_lzw_p.h"

#include "platform/error.h"

#include <bit>

// Variable-length-code LZW as GIF89a's appendix F describes it: codes of
// the minimum code size plus one bit, growing by a bit each time the table
// reaches a power of two, up to 12 bits, where the table stops growing
// until the next clear code.

namespace codecs {

namespace {

[[noreturn]] void damaged(const QString &reason)
{
    throw platform::Error(platform::ErrorCode::NotAPicture,
                          QStringLiteral("The GIF picture is damaged: %1").arg(reason));
}

} // namespace

GifWideLzw::GifWideLzw(ByteStream &stream, int minimumCodeSize)
    : stream_(stream), rootCodes_(1 << minimumCodeSize), clear_(rootCodes_), end_(rootCodes_ + 1)
{
    Q_ASSERT(minimumCodeSize >= kFirstCodeSize && minimumCodeSize <= kLastCodeSize);
    for (int code = 0; code < rootCodes_; ++code)
        suffix_[size_t(code)] = first_[size_t(code)] = quint16(code);
    reset();
}

void GifWideLzw::reset()
{
    width_ = std::countr_zero(unsigned(rootCodes_)) + 1;
    next_ = end_ + 1;
    previous_ = -1;
}

int GifWideLzw::nextCode()
{
    while (bitCount_ < width_) {
        if (blockLeft_ == 0) {
            if (dataEnded_)
                return -1;
            blockLeft_ = *stream_.take(1);
            if (blockLeft_ == 0) { // the block terminator
                dataEnded_ = true;
                return -1;
            }
        }
        bits_ |= quint32(*stream_.take(1)) << bitCount_;
        bitCount_ += 8;
        --blockLeft_;
    }
    const int code = int(bits_ & ((1u << width_) - 1));
    bits_ >>= width_;
    bitCount_ -= width_;
    return code;
}

void GifWideLzw::expand(int code)
{
    for (; code >= rootCodes_; code = prefix_[size_t(code)])
        pending_.push_back(suffix_[size_t(code)]);
    pending_.push_back(quint16(code));
}

void GifWideLzw::read(quint8 *pixels, qint64 count)
{
    for (qint64 i = 0; i < count;) {
        if (pending_.empty()) {
            const int code = nextCode();
            if (code < 0 || code == end_)
                damaged(QStringLiteral("its image data ends before its last pixel"));
            if (code == clear_) {
                reset();
                continue;
            }
            if (previous_ < 0) {
                if (code >= rootCodes_)
                    damaged(QStringLiteral("its image data starts with a code not in its table"));
                pending_.push_back(quint16(code));
            } else {
                if (code > next_)
                    damaged(QStringLiteral("its image data holds a code not in its table"));
                // A code not yet in the table (the one being added) stands
                // for the previous string and that string's first pixel.
                const quint16 first = code < next_ ? first_[size_t(code)] : first_[size_t(previous_)];
                if (next_ < kTableSize) {
                    prefix_[size_t(next_)] = quint16(previous_);
                    suffix_[size_t(next_)] = first;
                    first_[size_t(next_)] = first_[size_t(previous_)];
                    ++next_;
                    if (next_ == (1 << width_) && width_ < kMaxCodeBits)
                        ++width_;
                }
                expand(code);
            }
            previous_ = code;
        }
        const quint16 pixel = pending_.back();
        pending_.pop_back();
        if (pixel > 0xFF)
            damaged(QStringLiteral("a pixel has a colour outside the colour map"));
        pixels[i++] = quint8(pixel);
    }
}

} // namespace codecs
