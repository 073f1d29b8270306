// libFuzzer target over the decoding a helper does for one picture. Built
// once per format: the input's first bytes are made that format's
// signature, so every mutation reaches that format's decoder.

#include "platform/decoder_helper.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

#ifndef PELORIN_FUZZ_SIGNATURE
#error "define PELORIN_FUZZ_SIGNATURE as the format's first bytes"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    static const QByteArray signature(PELORIN_FUZZ_SIGNATURE, sizeof(PELORIN_FUZZ_SIGNATURE) - 1);
    QByteArray data(reinterpret_cast<const char *>(bytes), qsizetype(size));
    data.replace(0, qMin(data.size(), signature.size()), signature.left(data.size()));
    platform::decodeToFrame(data, QSize(98, 98));
    return 0;
}
