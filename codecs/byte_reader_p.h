#ifndef PELORIN_CODECS_BYTE_READER_P_H
#define PELORIN_CODECS_BYTE_READER_P_H

// Reading little-endian fields of a file that may be hostile: every read
// is checked against the end of the data.

#include "platform/error.h"

#include <QByteArrayView>
#include <QString>
#include <QtEndian>

namespace codecs {

class ByteReader {
public:
    // `format` names the kind of picture in the error text ("BMP").
    ByteReader(QByteArrayView data, const char *format) : data_(data), format_(format) {}

    qint64 size() const { return data_.size(); }

    bool holds(qint64 offset, qint64 count) const
    {
        return offset >= 0 && count >= 0 && offset <= size() && count <= size() - offset;
    }

    // The `count` bytes at `offset`. Raises Error (NotAPicture) when the
    // data ends first.
    const uchar *at(qint64 offset, qint64 count) const
    {
        if (!holds(offset, count))
            throw platform::Error(
                platform::ErrorCode::NotAPicture,
                QStringLiteral("The %1 picture cannot be read: the file is cut short").arg(QLatin1String(format_)));
        return reinterpret_cast<const uchar *>(data_.data()) + offset;
    }

    quint8 u8(qint64 offset) const { return *at(offset, 1); }
    quint16 u16(qint64 offset) const { return qFromLittleEndian<quint16>(at(offset, 2)); }
    qint16 s16(qint64 offset) const { return qint16(u16(offset)); }
    quint32 u32(qint64 offset) const { return qFromLittleEndian<quint32>(at(offset, 4)); }

private:
    QByteArrayView data_;
    const char *format_;
};

} // namespace codecs

#endif
