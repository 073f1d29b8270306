#ifndef PELORIN_STORAGE_WIN_CALLS_P_H
#define PELORIN_STORAGE_WIN_CALLS_P_H

// What the Windows steps of a replacement share: handles closed on every
// way out, the exact paths of a folder's names, looking at a name as
// itself (a reparse point too), and moving a name once the move is on disk.

#include "storage/bitmap_output_p.h"

#include <windows.h>

#include <cstdint>
#include <optional>

namespace storage {

// A handle, closed on every way out.
struct Handle {
    HANDLE handle;
    explicit Handle(HANDLE value) : handle(value) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { platform::closeNativeHandle(handle); }
    bool valid() const { return handle != INVALID_HANDLE_VALUE; }
};

// The path of `name` of `folder`, as messages give it.
platform::NativeName pathIn(const platform::Folder &folder, const platform::NativeName &name);

// The exact path of `name` of `folder` (exactPath(), native.h).
platform::NativeName exactIn(const platform::Folder &folder, const platform::NativeName &name);

// Opens `name` of `folder` as itself (a reparse point too), shared with
// everyone, with `access`.
HANDLE openIn(const platform::Folder &folder, const platform::NativeName &name, DWORD access);

// What a name of a folder is: its file's identity, attributes, whether it
// is an ordinary file, and how many names that file has.
struct Look {
    platform::FileIdentity identity;
    DWORD attributes = 0;
    bool ordinary = false; // isOrdinaryOpenFile(), picture_file.h
    std::uint64_t links = 0;
};

// What `name` of `r`'s folder is, or nothing when there is no such name.
// Raises Error on any failure other than there being no such name.
std::optional<Look> lookOrRaise(const Replacement &r, const platform::NativeName &name);

// The identity of `name` of `r`'s folder; nothing when it cannot be looked
// at. Never raises: for undoing, where giving up leaves things as they are.
std::optional<platform::FileIdentity> findIdentity(const Replacement &r, const platform::NativeName &name);

// Moves `from` to `to` of `folder` and returns 0 once the move is on disk,
// or the error (ERROR_ALREADY_EXISTS: `to` is taken, in any case of its
// letters, and was left alone).
DWORD move(const platform::Folder &folder, const platform::NativeName &from, const platform::NativeName &to,
           bool replacing = false);

// True for the errors of a move onto a name that is taken.
bool isTaken(DWORD err);

// Keeps `hidden` where the user sees it, replacing nothing: under
// `wanted`, or `wanted` followed by ".recovered", ".recovered-2" and so
// on. Returns the name it has now; empty when none could be had.
platform::NativeName keepVisible(const platform::Folder &folder, const platform::NativeName &hidden,
                                 const platform::NativeName &wanted);

// True when the file `name` is a bitmap we wrote for a source stamped
// `stamp`.
bool isOurBitmapOf(const Replacement &r, const platform::NativeName &name, std::uint32_t stamp);

} // namespace storage

#endif
