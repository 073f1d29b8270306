#ifndef PELORIN_PLATFORM_FILES_WIN_P_H
#define PELORIN_PLATFORM_FILES_WIN_P_H

// What the Windows files of the platform layer share: names taken from the
// system exactly, what counts as an ordinary file, and identities.

#include "platform/files.h"

#include <QString>

#include <windows.h>

#include <cstddef>

namespace platform {

// A QString of exactly these UTF-16 units (QString::fromWCharArray would
// drop a leading byte order mark).
QString exactly(const wchar_t *chars, size_t length);

// An ordinary file, as the listing and picture opening count one: no
// folder, no device, and no link: no reparse point that names another file
// (a symbolic link, a junction, a mount point). Other reparse points hold
// the file's own data, which the system supplies when it is read: files
// compressed by the system, deduplicated, or placeholders of a cloud
// folder (OneDrive), which are ordinary pictures to the user.
bool isOrdinary(DWORD attributes, DWORD reparseTag);

// The attributes and reparse tag of an open file; false when the system
// cannot tell.
bool attributesOf(HANDLE file, FILE_ATTRIBUTE_TAG_INFO &info);

// True when the open file `file` is ordinary (isOrdinary()) and on a disk.
bool isOrdinaryOpen(HANDLE file);

// What the system knows of the open file `file`. Raises Error as
// raiseSystemError() does, its text made of `operation` and `path`.
BY_HANDLE_FILE_INFORMATION informationOf(HANDLE file, const NativeName &path, const QString &operation);

// The identity of the open file `file`, of which `info` is what the system
// knows.
FileIdentity identityFrom(HANDLE file, const BY_HANDLE_FILE_INFORMATION &info);

} // namespace platform

#endif
