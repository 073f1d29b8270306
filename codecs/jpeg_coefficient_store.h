#ifndef PELORIN_CODECS_JPEG_COEFFICIENT_STORE_H
#define PELORIN_CODECS_JPEG_COEFFICIENT_STORE_H

struct jpeg_decompress_struct;

namespace codecs {

// Has libjpeg keep the coefficients of a file of several scans
// (progressive) in arrays that start compact. libjpeg holds the whole
// picture's coefficients until the last scan, in one array of 8 × 8 blocks
// a component, 128 bytes a block at full size whatever the scale. A
// component that needs its DC coefficients alone (decoded at one pixel a
// block, or reduced so far that a block's mean is enough) loses its AC
// scans on the way in (see JpegScanFilter), so its AC coefficients stay
// zero: such an array
// keeps only each block's DC coefficient, 2 bytes a block, and a window of
// whole blocks for the rows libjpeg works on. The first time a window comes
// back with an AC coefficient that is not zero the array takes its full
// size and keeps every coefficient from then on, as libjpeg's own would:
// nothing is ever lost, at worst the memory is what libjpeg takes itself.
//
// Replaces the block-array methods of `cinfo`'s memory manager
// (request_virt_barray, access_virt_barray); the other methods stay
// libjpeg's. Needs a decompressor made by jpeg_create_decompress, before
// jpeg_start_decompress (before any block array is requested); every
// block array it requests from then on is one of these. They live in
// libjpeg's image pool, so jpeg_finish_decompress, jpeg_abort and
// jpeg_destroy free them, and so does a longjmp out of libjpeg followed
// by either. Nothing is owned by the caller.
//
// Relies on the contract libjpeg keeps with its memory manager: at most
// `maxaccess` rows are accessed at once, what access_virt_barray returns
// is valid until the next access of the same array, and only rows
// accessed as writable are changed, those alone. Rows accessed to be read
// come, as from libjpeg's own arrays on backing store, in a window of
// `maxaccess` rows (fewer if the array has fewer) that holds them and
// moves only when they leave it: libjpeg-turbo 2.1's block smoothing reads
// a row past those it asks for. An access beyond the array or of more rows
// fails as in libjpeg (JERR_BAD_VIRTUAL_ACCESS), a memory shortage as any
// of its allocations (JERR_OUT_OF_MEMORY), through its error manager.
//
// These arrays do not count against cinfo->mem->max_memory_to_use, which
// libjpeg weighs for its own arrays alone: a caller that bounds a decode's
// memory does so before it starts, counting every coefficient (the worst
// case, as with libjpeg's own arrays).
void storeCoefficientsCompactly(jpeg_decompress_struct &cinfo);

} // namespace codecs

#endif
