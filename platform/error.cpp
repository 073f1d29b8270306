/*
 * Stores an error's kind beside its message and maps each kind to a fixed string literal.
 */
#include "platform/error.h"

namespace platform {

// toStdString() encodes as UTF-8, which text() relies on when it decodes what().
Error::Error(ErrorCode code, const QString &text) : std::runtime_error(text.toStdString()), code_(code) {}

const char *errorCodeName(ErrorCode code)
{
    switch (code) {
    case ErrorCode::NotFound:
        return "NotFound";
    case ErrorCode::NotAPicture:
        return "NotAPicture";
    case ErrorCode::Io:
        return "Io";
    case ErrorCode::ReadOnly:
        return "ReadOnly";
    case ErrorCode::Exists:
        return "Exists";
    case ErrorCode::Launch:
        return "Launch";
    case ErrorCode::Limit:
        return "Limit";
    }
    // Reached only by a value that matches no enumerator; without a default label, compilers can
    // warn about a missing case.
    return "unknown";
}

} // namespace platform
