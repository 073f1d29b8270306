#ifndef PELORIN_CODECS_WMF_GDIPLUS_WMF_GDI_CHECKS_P_H
#define PELORIN_CODECS_WMF_GDIPLUS_WMF_GDI_CHECKS_P_H

// What GDI plays as far as it goes but the Linux player refuses as
// damaged, refused on Windows too before GDI sees it, so that a damaged
// metafile is an error on both.

#include "codecs/byte_reader_p.h"

namespace codecs::wmf {

// Walks the records from `at` (just past the metafile header; the list is
// whole, walkRecords() has seen it) and raises Error (NotAPicture) for an
// object selected that was never created (or was deleted), and for a
// bitmap whose pixels its record does not hold.
void checkForGdi(const ByteReader &bytes, qint64 at);

} // namespace codecs::wmf

#endif
