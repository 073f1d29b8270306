#ifndef PELORIN_CODECS_WMF_WMF_RECORDS_P_H
#define PELORIN_CODECS_WMF_WMF_RECORDS_P_H

// Our own pass over a Windows metafile's headers and record list, before
// libwmf sees it: the sizes and frame it gives, and the refusal of what is
// cut short, damaged or beyond what libwmf plays.

#include "codecs/byte_reader_p.h"

#include <QByteArray>

#include <QByteArrayView>
#include <QSize>
#include <QString>

#include <optional>

namespace codecs {
class ByteSource;
}

namespace codecs::wmf {

// The header every metafile has, 9 words: type, header size, version,
// file size, object count, largest record, unused.
inline constexpr qint64 kHeaderBytes = 18;
inline constexpr quint16 kHeaderWords = 9;
inline constexpr quint16 kMemoryMetafile = 1;
inline constexpr quint16 kDiskMetafile = 2;
inline constexpr quint16 kVersion1 = 0x0100;
inline constexpr quint16 kVersion3 = 0x0300;
inline constexpr qint64 kLargestRecordAt = 12; // 32 bits, in words

// A record starts with its size in words (32 bits, counting these 6
// bytes) and its function; the list ends with an EOF record.
inline constexpr qint64 kRecordHeaderBytes = 6;
inline constexpr quint16 kEofFunction = 0x0000;

inline constexpr double kPixelsPerInch = 96;
inline constexpr double kPointsPerInch = 72;

// refuse() raises Error (NotAPicture) for a WMF picture that cannot be
// read because of `why`; tooLarge() raises Error (Limit) for one too large
// to read.
[[noreturn]] void refuse(const QString &why);
[[noreturn]] void tooLarge(const QString &why);

// The placeable header's frame, in logical units.
struct Frame {
    qint16 left = 0;
    qint16 top = 0;
    qint16 right = 0;
    qint16 bottom = 0;
    quint16 unitsPerInch = 0;
};

struct Headers {
    std::optional<Frame> frame; // only in a placeable file
    qint64 headerAt = 0;        // where the metafile header starts
};

// The headers of `data`. Raises Error (NotAPicture) when a header is cut
// short or is not that of a metafile, and when a placeable header's
// checksum is wrong or its frame empty or without units.
Headers readHeaders(QByteArrayView data);

// Walks the record list from `at` (just past the metafile header) to its
// EOF record and returns the largest record, in words. A record that runs
// past the end, a list without its EOF record, a record libwmf would skip
// and a bitmap whose header is damaged are errors (NotAPicture), and so is
// a list longer than kMaxRecords (Limit). Bytes after the EOF record are
// allowed: transfers used to pad files to whole blocks.
quint32 walkRecords(const ByteReader &bytes, qint64 at);

// Where a record's device-independent bitmap starts in the file and how
// many bytes the record leaves it, or nothing for a record `words` long
// at `recordAt` that carries none.
struct RecordBitmap {
    qint64 at;
    qint64 bytes;
};
std::optional<RecordBitmap> bitmapOf(quint16 function, quint32 words, qint64 recordAt);

// A size in pixels at 96 dots per inch, rounded, at least 1.
int pixels(double inches);

// The placeable frame's size in pixels at 96 dots per inch, each side at
// least 1.
QSize frameSize(const Frame &frame);

// The whole metafile of `source`, which both players and the record walk
// take in memory. Its records are small and at most kMaxRecords, so a file
// beyond the memory a decode may take is refused (Error, Limit) before it
// is read; raises what the source raises.
QByteArray readMetafile(ByteSource &source);

} // namespace codecs::wmf

#endif
