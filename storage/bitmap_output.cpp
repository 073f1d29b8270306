// What saving a bitmap in a picture's place is on every system: the bitmap
// itself, the error of a source that changed, and one replacement as a
// batch of one.

#include "storage/bitmap_output.h"
#include "storage/bitmap_output_p.h"

#include "platform/error.h"
#include "storage/hidden_files_p.h"

#include <QBuffer>
#include <QtEndian>

namespace storage {

[[noreturn]] void raiseChanged(const Replacement &r, const QString &kept)
{
    QString text =
        QStringLiteral("%1 changed while it was being converted and is kept as it is now").arg(r.source.text);
    if (!kept.isEmpty())
        text += QStringLiteral(", under the name %1").arg(kept);
    throw platform::Error(platform::ErrorCode::Io, text);
}

QByteArray encodeBitmap(const QImage &frame, std::uint32_t stamp)
{
    QByteArray data;
    // 24-bit rows padded to whole words, after the 54 bytes of headers: the
    // writer then never has to grow the array.
    data.reserve(54 + qsizetype(frame.height()) * ((qsizetype(frame.width()) * 3 + 3) / 4 * 4));
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // Qt writes an opaque image as 24 bits per pixel with a 40-byte header.
    if (!frame.convertToFormat(QImage::Format_RGB32).save(&buffer, "BMP") || data.size() < kStampOffset + 4)
        throw platform::Error(platform::ErrorCode::Io, QStringLiteral("The bitmap cannot be encoded"));
    qToLittleEndian<quint32>(stamp, data.data() + kStampOffset);
    return data;
}

void replaceWithBitmap(const std::shared_ptr<const platform::Folder> &folder, const platform::FileName &source,
                       const platform::FileName &output, const QImage &frame, const platform::PictureFile &decoded)
{
    Batch one;
    prepare(*one.emplace_back(std::make_unique<Replacement>()), folder, source, output, frame, decoded);
    makeDurable(*one.front());
    std::optional<std::pair<size_t, platform::Error>> failed;
    for (const platform::NativeName &name : putInPlace(one, failed))
        removeHiddenFile(*folder, name);
    if (failed)
        throw failed->second;
}

} // namespace storage
