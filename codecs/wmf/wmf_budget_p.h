#ifndef PELORIN_CODECS_WMF_WMF_BUDGET_P_H
#define PELORIN_CODECS_WMF_WMF_BUDGET_P_H

#include "codecs/decoders.h"

#include <QString>

namespace codecs::wmf {

// The bytes a decode may still take; shared by libwmf's allocations (through
// the allocator the session gives libwmf), our canvas and our working images.
class Budget {
public:
    // `bytes` may be negative: a block that shrinks gives some back.
    bool take(qint64 bytes)
    {
        if (bytes > kMaxDecodeBytes - used_) {
            exceeded_ = true;
            return false;
        }
        used_ += bytes;
        return true;
    }

    void give(qint64 bytes) { used_ -= bytes; }

    // As take(), but a refusal is an Error (Limit), `what` saying why.
    void reserve(qint64 bytes, const QString &what);

    // Whether a take() has been refused.
    bool exceeded() const { return exceeded_; }

private:
    qint64 used_ = 0;
    bool exceeded_ = false;
};

} // namespace codecs::wmf

#endif
