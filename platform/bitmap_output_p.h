#ifndef PELORIN_PLATFORM_BITMAP_OUTPUT_P_H
#define PELORIN_PLATFORM_BITMAP_OUTPUT_P_H

// The steps of replaceWithBitmap(), for saving several bitmaps together.

#include "error.h"
#include "files.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

namespace platform {

// One replacement on its way: the steps below take it from a bitmap
// written under a temporary name to the source moved out of sight.
struct Replacement {
    QByteArray folder;
    FileName source;
    FileName output;
    QSize size;
    int dirfd = -1;
    bool sourceThere = false;
    bool replacing = false; // the output may take the place of what has its name
    QByteArray temporary;   // while the bitmap has not taken its name
    int fd = -1;            // of the temporary file, until it is durable
    QByteArray written;
    bool placed = false;

    Replacement() = default;
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    Replacement(Replacement &&other) noexcept { *this = std::move(other); }
    Replacement &operator=(Replacement &&other) noexcept
    {
        std::swap(folder, other.folder);
        std::swap(source, other.source);
        std::swap(output, other.output);
        std::swap(size, other.size);
        std::swap(dirfd, other.dirfd);
        std::swap(sourceThere, other.sourceThere);
        std::swap(replacing, other.replacing);
        std::swap(temporary, other.temporary);
        std::swap(fd, other.fd);
        std::swap(written, other.written);
        std::swap(placed, other.placed);
        return *this;
    }
    // Whatever did not reach its place leaves no trace.
    ~Replacement()
    {
        if (fd >= 0)
            ::close(fd);
        if (!temporary.isEmpty())
            ::unlinkat(dirfd, temporary.constData(), 0);
        if (dirfd >= 0)
            ::close(dirfd);
    }
};

// Checks that `source` may be replaced by `frame` saved as `output` and
// writes the bitmap under a fresh temporary name, not yet flushed. Raises
// Error as replaceWithBitmap() does; nothing is left behind then.
Replacement prepare(const QByteArray &folder, const FileName &source, const FileName &output, const QImage &frame);

// Replaces the sources of `batch`, in its order: every bitmap flushed,
// put in place, the folder flushed, then every source moved to a hidden
// temporary name. The first that fails stops the rest, and those after it
// leave no trace; `failed` then holds its position and its error. Returns
// the paths the moved sources now have, for the caller to remove.
std::vector<QByteArray> replaceAll(std::vector<Replacement> &batch, std::optional<std::pair<size_t, Error>> &failed);

} // namespace platform

#endif
