#ifndef PELORIN_TESTS_SUPPORT_ERRORS_H
#define PELORIN_TESTS_SUPPORT_ERRORS_H

#include "platform/error.h"

#include <optional>

// The code of the Error that `call` raised, or nothing when it raised none.
template <typename Call>
std::optional<platform::ErrorCode> errorOf(Call call)
{
    try {
        call();
    } catch (const platform::Error &error) {
        return error.code();
    }
    return std::nullopt;
}

#endif
