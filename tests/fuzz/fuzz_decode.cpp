// libFuzzer target over the decoding a helper does for one picture. Built
// once per format: the input's first bytes are made that format's
// signature, so every mutation reaches that format's decoder.

#include "sandbox/decoder_helper.h"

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
#ifdef PELORIN_FUZZ_PLACEABLE
    // A placeable metafile's header ends in the XOR of its first ten
    // words; made right, mutations get past it to the records.
    if (data.size() >= 22) {
        quint16 sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum ^= quint16(quint8(data[i]) | quint8(data[i + 1]) << 8);
        data[20] = char(sum & 0xFF);
        data[21] = char(sum >> 8);
    }
#endif
    sandbox::decodeToFrame(data, QSize(98, 98));
    return 0;
}
