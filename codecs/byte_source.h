#ifndef PELORIN_CODECS_BYTE_SOURCE_H
#define PELORIN_CODECS_BYTE_SOURCE_H

#include "platform/native.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace codecs {

// The bytes of one picture file, read at any offset: an open file or bytes
// in memory. Decoders read through this, so that a picture is never held
// whole in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;

    // Its length in bytes when it was opened; nothing past it is read. A
    // file may still shrink, and reads then come back short.
    virtual qint64 size() const = 0;

    // Copies up to `count` bytes from `offset` into `into` and returns how
    // many it copied: fewer only where the bytes end. Raises Error (Io) when
    // the file cannot be read.
    virtual qint64 readAt(qint64 offset, void *into, qint64 count) = 0;

    // Up to `count` bytes from `offset`, as readAt() gives them.
    QByteArray bytesAt(qint64 offset, qint64 count);
};

// Bytes in memory, which must outlive the source.
class MemoryByteSource final : public ByteSource {
public:
    explicit MemoryByteSource(QByteArrayView data) : data_(data) {}

    qint64 size() const override { return data_.size(); }
    qint64 readAt(qint64 offset, void *into, qint64 count) override;

private:
    QByteArrayView data_;
};

// An open file, read at offsets (readFileAt(), picture_file.h): the handle
// (a descriptor on Linux, a HANDLE on Windows) stays the caller's and its
// file position is never used.
class FileByteSource final : public ByteSource {
public:
    // Raises Error: Io (the file cannot be examined), NotAPicture (not an
    // ordinary file), Limit (larger than kMaxPictureFileBytes, picture.h).
    explicit FileByteSource(platform::NativeHandle file);

    qint64 size() const override { return size_; }
    qint64 readAt(qint64 offset, void *into, qint64 count) override;

private:
    platform::NativeHandle file_;
    qint64 size_ = 0;
};

// Reads a ByteSource from front to back through a buffer of its own, for
// decoders that take their input as a stream.
class ByteStream {
public:
    // The most take() hands out at once.
    static constexpr qint64 kCapacity = qint64(64) << 10;

    // Starts at `start` of `source`, which must outlive the stream.
    // `format` ("BMP") names the picture in the error texts.
    ByteStream(ByteSource &source, qint64 start, const char *format);

    // The source offset of the next byte.
    qint64 position() const { return end_ - qint64(buffered()); }

    // The next `count` bytes (0 to kCapacity), in one piece, valid until
    // the next call. Raises Error (NotAPicture) when the source ends first.
    const uchar *take(qint64 count);

    // Copies up to `count` of the next bytes into `into`; returns how many,
    // fewer only at the end of the source.
    qint64 read(void *into, qint64 count);

    // Whatever is buffered, refilled first when nothing is: the next bytes
    // of the source, all of them counted as read. Empty at the end.
    QByteArrayView next();

    // Passes over `count` bytes. Passing the end is found by the next read.
    void skip(qint64 count);

    // Raises Error (NotAPicture) saying that the file is cut short.
    [[noreturn]] void cutShort() const;

private:
    size_t buffered() const { return size_t(limit_ - begin_); }
    // Keeps what is buffered and reads on until at least `count` bytes are
    // buffered or the source ends.
    void fill(qint64 count);

    ByteSource &source_;
    const char *format_;
    std::unique_ptr<uchar[]> buffer_; // kCapacity bytes, left uncleared: only what was read is handed out
    size_t begin_ = 0;                // the next byte in buffer_
    size_t limit_ = 0;                // one past the last buffered byte
    qint64 end_;                      // the source offset of buffer_[limit_]
};

} // namespace codecs

#endif
