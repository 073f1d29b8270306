#ifndef PELORIN_CODECS_CHANNEL_SUMS_P_H
#define PELORIN_CODECS_CHANNEL_SUMS_P_H

// The arithmetic of the frame accumulator's sums: a pixel's four channels
// as one vector, and the exact rounded mean of a sum by a frame pixel's
// whole weight W, in each of the words the sums may be kept in.

#include <QRgb>
#include <QtGlobal>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace codecs::sums {

// The four premultiplied channel sums of a frame pixel, in QRgb's order
// from the bottom (blue, green, red, alpha), as one vector, so that adding
// a weighed pixel is a few vector instructions.
template <typename Word>
struct ChannelVector;
template <>
struct ChannelVector<float> {
    typedef float type __attribute__((vector_size(16)));
};
template <>
struct ChannelVector<quint32> {
    typedef quint32 type __attribute__((vector_size(16)));
};
template <>
struct ChannelVector<quint64> {
    typedef quint64 type __attribute__((vector_size(32)));
};
template <typename Word>
using Channels = typename ChannelVector<Word>::type;

// Written through a reference: a 32-byte vector returned by value would
// take a different calling convention with AVX than without.
template <typename Word>
void unpack(QRgb p, Channels<Word> &channels)
{
    typedef qint32 Int4 __attribute__((vector_size(16)));
#if defined(__SSE2__)
    // Each byte widened in two interleavings with zero: what a compiler
    // makes of the portable form below takes four times the instructions.
    const __m128i zero = _mm_setzero_si128();
    const auto spread = Int4(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(p)), zero), zero));
#else
    const Int4 spread = {qint32(p & 0xFF), qint32(p >> 8 & 0xFF), qint32(p >> 16 & 0xFF), qint32(p >> 24)};
#endif
    channels = __builtin_convertvector(spread, Channels<Word>);
}

// Each mean rounded to nearest: (sum + W / 2) / W.
//
// In 32 bits, by the multiplication of Lemire, Kaser and Kurz ("Faster
// remainder by direct computation", 2019): with M = ⌊(2^64 − 1) / W⌋ + 1,
// the high half of M · n is ⌊n / W⌋ for every 32-bit n and W ≥ 2. One
// multiplication a channel, where a division takes tens of cycles.
__extension__ typedef unsigned __int128 Product;

class NarrowMean {
public:
    explicit NarrowMean(quint64 total)
        : total_(total), half_(total / 2), magic_(total > 1 ? ~quint64(0) / total + 1 : 0)
    {
    }
    QRgb operator()(quint64 sum) const
    {
        const quint64 rounded = sum + half_;
        return magic_ ? QRgb((Product(magic_) * rounded) >> 64) : QRgb(rounded);
    }

private:
    quint64 total_, half_, magic_;
};

// In 64 bits, from a floating-point estimate put right with integers.
// Every sum and total is below 2^63 (255 · 2^55), so the conversions may
// be the signed ones, single instructions; the estimate is within one of
// the mean (a 53-bit mantissa against a mean of at most 255), and the
// products that check it stay below 2^64.
class WideMean {
public:
    explicit WideMean(quint64 total) : total_(total), inverse_(1.0 / double(qint64(total))) {}
    QRgb operator()(quint64 sum) const
    {
        const quint64 rounded = sum + total_ / 2;
        auto q = quint64(qint64(double(qint64(rounded)) * inverse_));
        if (q * total_ > rounded)
            --q;
        else if ((q + 1) * total_ <= rounded)
            ++q;
        return QRgb(q);
    }

private:
    quint64 total_;
    double inverse_;
};

// In floats, four channels at once, the same way, for W at most 2^16:
// every sum, W and the products that check the estimate are whole numbers
// below 2^24 (256 · W at most), which floats hold exactly, and the
// estimate's error is a few parts in 2^24 of a mean below 256.
class FloatMean {
public:
    explicit FloatMean(quint64 total) : total_(float(total)), half_(float(total / 2)), inverse_(1.0f / float(total)) {}
    QRgb operator()(Channels<float> sums) const
    {
        typedef qint32 Int4 __attribute__((vector_size(16)));
        const Channels<float> rounded = sums + half_;
        Int4 q = __builtin_convertvector(rounded * inverse_, Int4);
        const Channels<float> estimate = __builtin_convertvector(q, Channels<float>);
        q += estimate * total_ > rounded;           // adds -1 where it is one too high
        q -= (estimate + 1.0f) * total_ <= rounded; // and 1 where it is one too low
#if defined(__SSE2__)
        const auto words = __m128i(q);
        return QRgb(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(words, words), words)));
#else
        return QRgb(q[0]) | QRgb(q[1]) << 8 | QRgb(q[2]) << 16 | QRgb(q[3]) << 24;
#endif
    }

private:
    float total_, half_, inverse_;
};

} // namespace codecs::sums

#endif
