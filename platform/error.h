#ifndef PELORIN_PLATFORM_ERROR_H
#define PELORIN_PLATFORM_ERROR_H

#include "platform/native.h"

#include <QString>

#include <stdexcept>

namespace platform {

// What went wrong, for callers that must tell failures apart (tests above
// all); the user only ever sees the text.
enum class ErrorCode {
    NotFound,    // the file or folder is not there
    NotAPicture, // the bytes are no picture we can decode
    Io,          // the operating system refused a read, write or removal
    ReadOnly,    // the file is protected against change
    Exists,      // an output name is already taken
    Launch,      // a process could not be started
    Limit,       // the input is beyond what we accept (size, count)
};

// The code's name ("NotAPicture"), for test output and diagnostics.
const char *errorCodeName(ErrorCode code);

// What this program's functions raise when they fail, rather than return
// a code (the imaging library's Gdip… calls, which return a status, aside).
// what() is UTF-8; text() is the same message for message boxes.
class Error : public std::runtime_error {
public:
    Error(ErrorCode code, const QString &text);

    ErrorCode code() const noexcept { return code_; }
    QString text() const { return QString::fromUtf8(what()); }

private:
    ErrorCode code_;
};

// Raises an Error whose text names the operation, the path and the
// operating system's own reason for `err` (an errno value on Linux, a
// GetLastError() value on Windows), and whose code says what kind of
// failure it was: NotFound, Exists, ReadOnly (no right to change it), Io
// for the rest.
[[noreturn]] void raiseSystemError(const QString &operation, const NativeName &path, NativeError err);

} // namespace platform

#endif
