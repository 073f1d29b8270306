#ifndef PELORIN_STORAGE_BITMAP_OUTPUT_P_H
#define PELORIN_STORAGE_BITMAP_OUTPUT_P_H

// The steps of replaceWithBitmap(), for saving several bitmaps together.

#include "platform/error.h"
#include "platform/files.h"
#include "platform/picture_file.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace storage {

// One replacement on its way: the steps below take it from a bitmap
// written under a hidden name to the source moved out of sight. It stays
// where it was made, since it owns files.
struct Replacement {
    // What a file already named like the output is, when the bitmap is to
    // take its place.
    enum class Taken {
        No,        // the name is free
        Source,    // the source itself: its own name, or another case of it
        OurBitmap, // our bitmap of a source with the same bytes
    };

    std::shared_ptr<const platform::Folder> folder;
    platform::FileName source;
    platform::FileName output;
    QSize size;
    platform::PictureFile decoded; // the source as it was read; empty when it is gone
    std::uint32_t stamp = 0;       // of the source's content
    std::uint64_t sourceLinks = 0; // how many names the source had
    unsigned mode = 0;             // the source's permission bits (Linux; 0: none known)
    Taken taken = Taken::No;
    platform::FileIdentity takenIdentity; // of what had the output's name when we looked
    platform::NativeName temporary;       // while the bitmap has not taken its name; empty for an unnamed one
    platform::NativeHandle file =
        platform::kNoHandle;       // the bitmap file, open until it is durable (or, unnamed, has its name)
    platform::FileIdentity bitmap; // of our bitmap file
    QByteArray written;
    bool placed = false;
    platform::NativeName displaced; // hidden name of what the bitmap took the place of
    platform::NativeName asideFrom; // the name `displaced` had, when it was moved aside rather than exchanged

    Replacement() = default;
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    // Whatever did not reach its place leaves no trace.
    ~Replacement();

    // The folder's descriptor, which the Linux steps work relative to.
    platform::NativeHandle dirfd() const { return folder->handle(); }
};

// Raises Error (Io): `r`'s source changed while it was being converted and
// is kept as it is now, under the name `kept` when that is given.
[[noreturn]] void raiseChanged(const Replacement &r, const QString &kept = QString());

// Raises (as raiseChanged) unless the source's descriptor still shows the
// file as it was read: written to since, its size or content time differ.
// The inode time changes with every rename or removal of one of its names
// (ours, or a second hard link's), so on Linux it never counts; on Windows
// it does unless `contentOnly`.
void checkUnwritten(const Replacement &r, bool contentOnly = false);

// Checks that `source` may be replaced by `frame` saved as `output` and
// writes the bitmap under a fresh hidden name into `r`, not yet flushed.
// `decoded` is the source as it was read (empty: opened now); `r` keeps it
// open while it needs it. Raises Error as replaceWithBitmap() does;
// nothing is left behind then.
void prepare(Replacement &r, const std::shared_ptr<const platform::Folder> &folder, const platform::FileName &source,
             const platform::FileName &output, const QImage &frame, platform::PictureFile decoded);

// Replacements that go together, in list order, all in one folder.
using Batch = std::vector<std::unique_ptr<Replacement>>;

// Runs `step` on the replacements of `batch` from `from` to before `to`,
// in order, until one raises Error; that one's position and error go into
// `failed`. Returns the position it stopped at: `to` when none raised.
template <typename Step>
size_t attemptEach(Batch &batch, Step &&step, size_t from, size_t to,
                   std::optional<std::pair<size_t, platform::Error>> &failed)
{
    for (size_t i = from; i < to; ++i) {
        try {
            step(*batch[i]);
        } catch (const platform::Error &e) {
            failed.emplace(i, e);
            return i;
        }
    }
    return to;
}

// Flushes the bitmap that prepare() wrote to disk and checks that it reads
// back as written and as a bitmap of its size. Replacements of one folder
// may be made durable on several threads at once, each its own: the disk
// then works on their flushes together. Raises Error (Io);
// `r` then leaves no trace when it goes.
void makeDurable(Replacement &r);

// Replaces the sources of `batch`, whose bitmaps are durable, in its
// order: every bitmap put in place (each while the folder's path still
// leads to the folder), the folder flushed, then every source moved to a
// hidden name. The first that fails stops the rest, and those
// after it leave no trace; `failed` then holds its position and its
// error. Returns the hidden names of what is now out of sight (moved
// sources, what bitmaps displaced), for the caller to remove from the
// batch's folder.
std::vector<platform::NativeName> putInPlace(Batch &batch, std::optional<std::pair<size_t, platform::Error>> &failed);

} // namespace storage

#endif
