#ifndef PELORIN_TESTS_SUPPORT_PRINTERS_H
#define PELORIN_TESTS_SUPPORT_PRINTERS_H

// How GoogleTest prints our types in a failure.

#include "platform/error.h"

#include <QSize>

#include <ostream>

namespace platform {

inline void PrintTo(ErrorCode code, std::ostream *out)
{
    *out << errorCodeName(code);
}

} // namespace platform

inline void PrintTo(const QSize &size, std::ostream *out)
{
    *out << size.width() << " × " << size.height();
}

#endif
