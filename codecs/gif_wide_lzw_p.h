#ifndef PELORIN_CODECS_GIF_WIDE_LZW_P_H
#define PELORIN_CODECS_GIF_WIDE_LZW_P_H

#include "codecs/byte_source.h"

#include <QtGlobal>

#include <array>
#include <vector>

namespace codecs {

// The LZW decompression of one GIF image whose minimum code size is 9 to
// 11, which GIF89a allows (codes are at most 12 bits) and giflib refuses.
// Its pixel values may then reach 2047, but a colour map holds 256
// colours, so any pixel of 256 or more has no colour: such an image is an
// encoder's choice of wider codes for ordinary 8-bit pixels.
//
// Reads the image's data sub-blocks from `stream`, just past the minimum
// code size byte, as the pixels are asked for. Raises Error (NotAPicture)
// for a code that is not in the table, a pixel of 256 or more, data that
// ends before the image's last pixel, or a file cut short.
class GifWideLzw {
public:
    // The code sizes giflib leaves to this step.
    static constexpr int kFirstCodeSize = 9;
    static constexpr int kLastCodeSize = 11;

    GifWideLzw(ByteStream &stream, int minimumCodeSize);

    // The next `count` pixels, in the order the file stores them.
    void read(quint8 *pixels, qint64 count);

private:
    static constexpr int kMaxCodeBits = 12;
    static constexpr int kTableSize = 1 << kMaxCodeBits;

    int nextCode();        // -1 at the end of the data
    void reset();          // after a clear code
    void expand(int code); // the code's string onto pending_, last pixel first

    ByteStream &stream_;
    int rootCodes_;
    int clear_, end_;
    int width_ = 0; // bits of the next code
    int next_ = 0;  // the table entry the next code adds
    int previous_ = -1;
    quint32 bits_ = 0; // unread bits, the first in bit 0
    int bitCount_ = 0;
    int blockLeft_ = 0; // bytes left in the sub-block at hand
    bool dataEnded_ = false;
    std::array<quint16, kTableSize> prefix_{};
    std::array<quint16, kTableSize> suffix_{}; // a code's last pixel
    std::array<quint16, kTableSize> first_{};  // and its first
    std::vector<quint16> pending_;             // pixels of the last code not handed out yet, last first
};

} // namespace codecs

#endif
