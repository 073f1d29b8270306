#ifndef PELORIN_TESTS_SUPPORT_WMF_WRITER_H
#define PELORIN_TESTS_SUPPORT_WMF_WRITER_H

#include "support/bytes.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QtEndian>

#include <algorithm>
#include <utility>

// Builds Windows metafiles for tests: an optional placeable header, the
// 18-byte metafile header, the records added and a closing EOF record.
// Coordinates and sizes are logical units, 16-bit as the format stores
// them. finish() fills in the header's file size, object count, largest
// record and checksum, so a test only damages a file on purpose. Unless
// told otherwise the file is placeable, its frame 0, 0 to 100, 100 at 96
// units to the inch.
class WmfWriter {
public:
    // Record functions.
    static constexpr quint16 kEof = 0x0000;
    static constexpr quint16 kSetBkMode = 0x0102;
    static constexpr quint16 kSetMapMode = 0x0103;
    static constexpr quint16 kSetTextColor = 0x0209;
    static constexpr quint16 kSetWindowOrg = 0x020B;
    static constexpr quint16 kSetWindowExt = 0x020C;
    static constexpr quint16 kSelectObject = 0x012D;
    static constexpr quint16 kDeleteObject = 0x01F0;
    static constexpr quint16 kCreatePenIndirect = 0x02FA;
    static constexpr quint16 kCreateFontIndirect = 0x02FB;
    static constexpr quint16 kCreateBrushIndirect = 0x02FC;
    static constexpr quint16 kPolygon = 0x0324;
    static constexpr quint16 kEllipse = 0x0418;
    static constexpr quint16 kRectangle = 0x041B;
    static constexpr quint16 kTextOut = 0x0521;
    static constexpr quint16 kStretchDib = 0x0F43;

    static constexpr quint16 kPenSolid = 0;
    static constexpr quint16 kPenNull = 5;
    static constexpr quint16 kBrushSolid = 0;
    static constexpr quint16 kBrushNull = 1;
    static constexpr quint16 kBrushHatched = 2;

    // Raster operations of bitmap records.
    static constexpr quint32 kSourceCopy = 0x00CC0020;
    static constexpr quint32 kSourceAnd = 0x008800C6;
    static constexpr quint32 kSourcePaint = 0x00EE0086;

    // The parts of a file, in bytes.
    static constexpr qsizetype kPlaceableBytes = 22;
    static constexpr qsizetype kHeaderBytes = 18;
    static constexpr qsizetype kRecordHeaderBytes = 6; // size (32 bits) and function
    static constexpr qsizetype kEofBytes = 6;
    // Where the placeable header keeps its checksum.
    static constexpr qsizetype kChecksumOffset = 20;

    static constexpr quint32 kPlaceableKey = 0x9AC6CDD7;

    WmfWriter &placeable(bool on)
    {
        placeable_ = on;
        return *this;
    }

    // The placeable header's frame, in logical units, and how many of them
    // make an inch.
    WmfWriter &frame(qint16 left, qint16 top, qint16 right, qint16 bottom, quint16 unitsPerInch = 96)
    {
        frame_ = {left, top, right, bottom};
        unitsPerInch_ = unitsPerInch;
        return *this;
    }

    WmfWriter &windowOrg(qint16 x, qint16 y) { return record(kSetWindowOrg, {y, x}); }
    WmfWriter &windowExt(qint16 width, qint16 height) { return record(kSetWindowExt, {height, width}); }

    // Each object maker returns the object's index for select().
    int pen(QColor colour, qint16 width = 1, quint16 style = kPenSolid)
    {
        const auto [low, high] = colourRef(colour);
        record(kCreatePenIndirect, {qint16(style), width, 0, low, high});
        return takeObjectSlot();
    }

    // `hatch` (HS_HORIZONTAL = 0 to HS_DIAGCROSS = 5) counts for kBrushHatched.
    int brush(QColor colour, quint16 style = kBrushSolid, quint16 hatch = 0)
    {
        const auto [low, high] = colourRef(colour);
        record(kCreateBrushIndirect, {qint16(style), low, high, qint16(hatch)});
        return takeObjectSlot();
    }

    // A font `height` logical units high (negative: the characters'
    // height without their internal leading), normal weight, its baseline
    // turned `escapement` tenths of a degree counter-clockwise.
    int font(qint16 height, const QByteArray &face = "Helvetica", qint16 escapement = 0)
    {
        constexpr qint16 kNormalWeight = 400;
        constexpr qsizetype kLongestFace = 31; // the face name field holds 32 bytes with its end
        QByteArray parameters = words({height, 0, escapement, escapement, kNormalWeight});
        // italic, underline, strike-out, character set (ANSI), output and
        // clip precision, quality, pitch and family: all defaults.
        parameters.append(QByteArray(8, '\0'));
        parameters.append(face.left(kLongestFace));
        parameters.append('\0');
        rawRecord(kCreateFontIndirect, parameters);
        return takeObjectSlot();
    }

    WmfWriter &select(int object) { return record(kSelectObject, {qint16(object)}); }

    WmfWriter &deleteObject(int object)
    {
        record(kDeleteObject, {qint16(object)});
        if (object >= 0 && object < objectsInUse_.size())
            objectsInUse_[object] = false;
        return *this;
    }

    WmfWriter &rectangle(qint16 left, qint16 top, qint16 right, qint16 bottom)
    {
        return record(kRectangle, {bottom, right, top, left});
    }

    WmfWriter &ellipse(qint16 left, qint16 top, qint16 right, qint16 bottom)
    {
        return record(kEllipse, {bottom, right, top, left});
    }

    WmfWriter &polygon(const QList<QPoint> &points)
    {
        QList<qint16> parameters{qint16(points.size())};
        for (const QPoint &point : points)
            parameters << qint16(point.x()) << qint16(point.y());
        return record(kPolygon, parameters);
    }

    WmfWriter &textColour(QColor colour)
    {
        const auto [low, high] = colourRef(colour);
        return record(kSetTextColor, {low, high});
    }

    // Text drawn without filling its cells with the background colour.
    WmfWriter &transparentText()
    {
        constexpr qint16 kTransparent = 1;
        return record(kSetBkMode, {kTransparent});
    }

    // `text` with its reference point (by default its cell's top left
    // corner) at x, y.
    WmfWriter &textOut(qint16 x, qint16 y, const QByteArray &text)
    {
        QByteArray parameters = words({qint16(text.size())});
        parameters.append(text);
        if (parameters.size() % 2 != 0)
            parameters.append('\0');
        parameters.append(words({y, x}));
        return rawRecord(kTextOut, parameters);
    }

    // `image` as a 24-bit bitmap stretched over the rectangle at x, y and
    // combined with what is there by a raster operation (copied by default).
    WmfWriter &stretchDib(qint16 x, qint16 y, qint16 width, qint16 height, const QImage &image,
                          quint32 rasterOperation = kSourceCopy)
    {
        constexpr qint16 kRgbColours = 0;
        // colour use, source height and width, source y and x (the whole
        // image), destination height, width, y and x
        const qint16 sourceWidth = qint16(image.width());
        const qint16 sourceHeight = qint16(image.height());
        QByteArray parameters =
            le32(rasterOperation) + words({kRgbColours, sourceHeight, sourceWidth, 0, 0, height, width, y, x});
        parameters.append(dib(image));
        return rawRecord(kStretchDib, parameters);
    }

    // A bottom-up 24-bit device-independent bitmap: its 40-byte header and
    // rows of blue, green, red padded to whole 32-bit words.
    static QByteArray dib(const QImage &image)
    {
        constexpr quint32 kInfoHeaderBytes = 40;
        constexpr quint16 kPlanes = 1;
        constexpr quint16 kBitsPerPixel = 24;
        const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
        const int rowBytes = (rgb.width() * 3 + 3) / 4 * 4;
        // Uncompressed; resolution and colours used unset.
        QByteArray bytes = le32(kInfoHeaderBytes) + le32(quint32(rgb.width())) + le32(quint32(rgb.height())) +
                           le16(kPlanes) + le16(kBitsPerPixel) + le32(0) + le32(quint32(rowBytes * rgb.height())) +
                           le32(0) + le32(0) + le32(0) + le32(0);
        for (int y = rgb.height() - 1; y >= 0; --y) {
            QByteArray row;
            for (int x = 0; x < rgb.width(); ++x) {
                const QRgb pixel = rgb.pixel(x, y);
                row.append(char(qBlue(pixel))).append(char(qGreen(pixel))).append(char(qRed(pixel)));
            }
            row.append(QByteArray(rowBytes - row.size(), '\0'));
            bytes.append(row);
        }
        return bytes;
    }

    // A record of any function that creates an object (a region, a pattern
    // brush); returns the object's index.
    int objectRecord(quint16 function, const QByteArray &parameters)
    {
        rawRecord(function, parameters);
        return takeObjectSlot();
    }

    WmfWriter &record(quint16 function, const QList<qint16> &parameters)
    {
        return rawRecord(function, words(parameters));
    }

    // A record of any function with these parameter bytes, padded to a
    // whole word.
    WmfWriter &rawRecord(quint16 function, QByteArray parameters)
    {
        if (parameters.size() % 2 != 0)
            parameters.append('\0');
        const quint32 words = quint32((kRecordHeaderBytes + parameters.size()) / 2);
        records_.append(le32(words) + le16(function) + parameters);
        return *this;
    }

    QByteArray finish() const
    {
        QList<QByteArray> records = records_;
        records.append(le32(quint32(kEofBytes / 2)) + le16(kEof));
        QByteArray body;
        quint32 largest = 0;
        for (const QByteArray &record : records) {
            body.append(record);
            largest = std::max(largest, quint32(record.size() / 2));
        }
        constexpr quint16 kMemoryMetafile = 1;
        constexpr quint16 kHeaderWords = kHeaderBytes / 2;
        constexpr quint16 kVersion3 = 0x0300;
        QByteArray header = le16(kMemoryMetafile) + le16(kHeaderWords) + le16(kVersion3) +
                            le32(quint32(kHeaderWords + body.size() / 2)) + le16(quint16(objectsInUse_.size())) +
                            le32(largest) + le16(0);
        return (placeable_ ? placeableHeader() : QByteArray()) + header + body;
    }

private:
    struct Box {
        qint16 left, top, right, bottom;
    };

    static QByteArray words(const QList<qint16> &values)
    {
        QByteArray bytes;
        for (qint16 value : values)
            bytes.append(le16(quint16(value)));
        return bytes;
    }

    // A COLORREF (red, green, blue, 0) as its low and high word.
    static std::pair<qint16, qint16> colourRef(QColor colour)
    {
        const quint32 value = quint32(colour.red()) | quint32(colour.green()) << 8 | quint32(colour.blue()) << 16;
        return {qint16(value & 0xFFFF), qint16(value >> 16)};
    }

    // Objects take the lowest free slot of the table, as players expect.
    int takeObjectSlot()
    {
        const auto free = std::find(objectsInUse_.begin(), objectsInUse_.end(), false);
        if (free != objectsInUse_.end()) {
            *free = true;
            return int(free - objectsInUse_.begin());
        }
        objectsInUse_.append(true);
        return int(objectsInUse_.size() - 1);
    }

    QByteArray placeableHeader() const
    {
        const QByteArray frame = words({frame_.left, frame_.top, frame_.right, frame_.bottom});
        QByteArray bytes = le32(kPlaceableKey) + le16(0) + frame + le16(unitsPerInch_) + le32(0);
        quint16 checksum = 0;
        for (qsizetype at = 0; at < bytes.size(); at += 2)
            checksum ^= qFromLittleEndian<quint16>(bytes.constData() + at);
        return bytes + le16(checksum);
    }

    bool placeable_ = true;
    Box frame_{0, 0, 100, 100};
    quint16 unitsPerInch_ = 96;
    QList<QByteArray> records_;
    QList<bool> objectsInUse_;
};

#endif
