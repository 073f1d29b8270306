#ifndef PELORIN_TESTS_SUPPORT_PRINTERS_H
#define PELORIN_TESTS_SUPPORT_PRINTERS_H

// How GoogleTest prints our types in a failure.

#include "platform/error.h"

#include <QSize>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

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

// A table row's readable name as GoogleTest takes it: every character but
// an ASCII letter or digit becomes '_' ("BMP: 4-bit RLE" is BMP__4_bit_RLE).
inline std::string rowName(std::string_view readable)
{
    std::string name;
    for (const char c : readable)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

#endif
