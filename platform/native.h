#ifndef PELORIN_PLATFORM_NATIVE_H
#define PELORIN_PLATFORM_NATIVE_H

// The operating system's own forms of an open file and of a name, which
// every file operation of the program is given. They differ between the
// systems; what the program does with them does not.

#include <QByteArray>
#include <QString>

namespace platform {

#ifdef _WIN32
// A HANDLE: an open file or folder, or a kernel object.
using NativeHandle = void *;
// A name or path as the system takes it: its UTF-16 units exactly, an
// unpaired surrogate included.
using NativeName = QString;
// What the system's wide-character calls take (WCHAR).
using NativeChar = wchar_t;
// A GetLastError() value.
using NativeError = unsigned long;
#else
// A file descriptor.
using NativeHandle = int;
// A name or path as the file system stores it: its bytes exactly,
// whatever their encoding.
using NativeName = QByteArray;
using NativeChar = char;
// An errno value.
using NativeError = int;
#endif

// No handle: -1 on Linux, INVALID_HANDLE_VALUE on Windows.
extern const NativeHandle kNoHandle;

// The system's own zero-terminated form of `name`, valid while `name` is
// unchanged, and a name from that form.
const NativeChar *nativeChars(const NativeName &name);
NativeName nativeNameOf(const NativeChar *chars);

// A path as Qt writes it (QFile, QDir: "/" between the parts) in the
// system's form, and back; for paths that came from Qt or go to the user.
NativeName nativePath(const QString &path);
QString pathText(const NativeName &path);

// `path` as the system's calls take it without changing it: on Windows a
// drive path gets the "\\?\" prefix and a share "\\?\UNC\" (so that a name
// keeps a trailing dot or blank and a path may pass MAX_PATH; a relative
// path is left as it is); on Linux `path` itself.
NativeName exactPath(const NativeName &path);

// The error of the system call that failed last on this thread (errno or
// GetLastError()).
NativeError lastNativeError();

// Closes `handle`; kNoHandle is left alone.
void closeNativeHandle(NativeHandle handle);

} // namespace platform

#endif
