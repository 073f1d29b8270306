#ifndef PELORIN_TESTS_SUPPORT_BYTES_H
#define PELORIN_TESTS_SUPPORT_BYTES_H

// Little-endian fields, as the BMP and WMF fixtures are written field by
// field.

#include <QByteArray>
#include <QtEndian>

inline void appendLe16(QByteArray &out, quint16 value)
{
    out.append(char(value & 0xFF)).append(char(value >> 8));
}

inline void appendLe32(QByteArray &out, quint32 value)
{
    appendLe16(out, quint16(value & 0xFFFF));
    appendLe16(out, quint16(value >> 16));
}

inline QByteArray le16(quint16 value)
{
    QByteArray bytes;
    appendLe16(bytes, value);
    return bytes;
}

inline QByteArray le32(quint32 value)
{
    QByteArray bytes;
    appendLe32(bytes, value);
    return bytes;
}

#endif
