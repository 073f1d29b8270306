/*
 * Reads are clamped to the length a source has, and the stream turns them into a sequential read
 * through one fixed buffer. The bytes from begin_ to limit_ are fetched but not yet consumed, and
 * end_ is the source offset just past them, so the position holds across refills and skips. A
 * refill happens only when too little is buffered; what a shortage then means is the caller's
 * choice: take() raises an error, read() returns a short count and next() an empty view.
 */
#include "codecs/byte_source.h"

#include "platform/error.h"
#include "platform/picture_file.h"

#include <algorithm>
#include <cstring>

namespace codecs {

QByteArray ByteSource::bytesAt(qint64 offset, qint64 count)
{
    // With 10 bytes, offset 8 and count 18 give 2; offset 12 gives -2, raised to 0.
    QByteArray bytes(qsizetype(std::max<qint64>(0, std::min(count, size() - offset))), Qt::Uninitialized);
    bytes.truncate(qsizetype(readAt(offset, bytes.data(), bytes.size())));
    return bytes;
}

qint64 MemoryByteSource::readAt(qint64 offset, void *into, qint64 count)
{
    if (offset < 0 || offset >= size() || count <= 0)
        return 0;
    // Subtracting keeps a huge count from overflowing offset + count.
    const qint64 n = std::min(count, size() - offset);
    std::memcpy(into, data_.data() + offset, size_t(n));
    return n;
}

FileByteSource::FileByteSource(platform::NativeHandle file) : file_(file)
{
    const qint64 size = platform::ordinaryFileSize(file);
    if (size > platform::kMaxPictureFileBytes)
        throw platform::Error(platform::ErrorCode::Limit,
                              QStringLiteral("The picture file of %1 MiB is larger than the %2 MiB of the "
                                             "largest picture file we read")
                                  .arg((size + (1 << 20) - 1) >> 20)
                                  .arg(platform::kMaxPictureFileBytes >> 20));
    size_ = size;
}

qint64 FileByteSource::readAt(qint64 offset, void *into, qint64 count)
{
    static const platform::NativeName what("the picture"); // for the error text
    // What lies past the size the file had when it was opened is not read:
    // a picture is decoded as it was then (and at its end that saves a
    // read that finds nothing).
    if (offset < 0 || offset >= size_ || count <= 0)
        return 0;
    return platform::readFileAt(file_, offset, into, std::min(count, size_ - offset), what);
}

ByteStream::ByteStream(ByteSource &source, qint64 start, const char *format)
    : source_(source), format_(format), buffer_(std::make_unique_for_overwrite<uchar[]>(size_t(kCapacity))), end_(start)
{
}

void ByteStream::cutShort() const
{
    throw platform::Error(
        platform::ErrorCode::NotAPicture,
        QStringLiteral("The %1 picture cannot be read: the file is cut short").arg(QLatin1String(format_)));
}

void ByteStream::fill(qint64 count)
{
    // Moving the unread bytes to the front frees the room behind them and keeps a take() in one
    // piece; it also overwrites what earlier pointers show.
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
        limit_ -= begin_;
        begin_ = 0;
    }
    while (qint64(limit_) < count) {
        // Asks for all the room left, not just `count`, so small takes share one read. A full
        // buffer would ask for 0 bytes and look like the end, hence the kCapacity bound.
        const qint64 n = source_.readAt(end_, buffer_.get() + limit_, kCapacity - qint64(limit_));
        if (n == 0)
            return;
        limit_ += size_t(n);
        end_ += n;
    }
}

const uchar *ByteStream::take(qint64 count)
{
    if (qint64(buffered()) < count)
        fill(count);
    // fill() returns quietly at the end of the source, so the shortage shows only here, before
    // anything is consumed.
    if (qint64(buffered()) < count)
        cutShort();
    const uchar *bytes = buffer_.get() + begin_;
    begin_ += size_t(count);
    return bytes;
}

qint64 ByteStream::read(void *into, qint64 count)
{
    qint64 done = 0;
    while (done < count) {
        if (buffered() == 0) {
            fill(1);
            if (buffered() == 0)
                break;
        }
        const qint64 n = std::min(count - done, qint64(buffered()));
        std::memcpy(static_cast<uchar *>(into) + done, buffer_.get() + begin_, size_t(n));
        begin_ += size_t(n);
        done += n;
    }
    return done;
}

QByteArrayView ByteStream::next()
{
    if (buffered() == 0)
        fill(1);
    const QByteArrayView bytes(buffer_.get() + begin_, qsizetype(buffered()));
    begin_ = limit_;
    return bytes;
}

void ByteStream::skip(qint64 count)
{
    if (count <= qint64(buffered())) {
        begin_ += size_t(count);
        return;
    }
    // No read is needed: with end_ at 65536 and 100 bytes buffered, skipping 1000 moves the
    // position from 65436 to 66436.
    end_ += count - qint64(buffered());
    begin_ = limit_ = 0;
}

} // namespace codecs
