#include "platform/error.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace platform {

Error::Error(ErrorCode code, const QString &text)
    : std::runtime_error(text.toStdString()), code_(code)
{
}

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
    return "unknown";
}

void raiseSystemError(const QString &operation, const QByteArray &path, int err)
{
    ErrorCode code = ErrorCode::Io;
    if (err == ENOENT || err == ENOTDIR)
        code = ErrorCode::NotFound;
    else if (err == EEXIST)
        code = ErrorCode::Exists;
    else if (err == EROFS || err == EPERM || err == EACCES)
        code = ErrorCode::ReadOnly;
    throw Error(code, QStringLiteral("%1 %2: %3")
                          .arg(operation, QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(err))));
}

} // namespace platform
