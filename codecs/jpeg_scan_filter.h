#ifndef PELORIN_CODECS_JPEG_SCAN_FILTER_H
#define PELORIN_CODECS_JPEG_SCAN_FILTER_H

#include <QByteArray>
#include <QByteArrayView>

#include <vector>

namespace codecs {

// Leaves out of a progressive JPEG the scans that a reduced decode does
// not need. At the 1/8 scale libjpeg turns each 8 × 8 block of a
// component whose output is one pixel a block into that one pixel from the
// block's DC coefficient alone, so the scans of its AC coefficients (a
// spectral selection starting past 0, ITU T.81 G.1.1) change nothing but
// the time: in a photograph they are most of the file. (The decoder also
// leaves them out for a component of a few pixels a block that it reduces
// far more, where the block's mean, its DC coefficient, is what counts.) Every other byte
// goes through as it is: the DC scans and their refinements, the scans of
// other components, every marker segment between scans, and what follows
// the end marker; so a damaged file is still found damaged by libjpeg.
//
// Fed the bytes that follow the first scan's header, in pieces of any
// size, in order.
class JpegScanFilter {
public:
    // `dcOnly`: the component identifiers (as in the frame header) whose
    // AC scans may go.
    explicit JpegScanFilter(std::vector<int> dcOnly) : dcOnly_(std::move(dcOnly)) {}

    // Appends to `out` what is kept of `in`. May raise std::bad_alloc.
    void pass(QByteArrayView in, QByteArray &out);

private:
    enum class State {
        Data,    // entropy-coded data of a scan
        Marker,  // after an 0xFF
        Length1, // the two length bytes of a marker segment
        Length2,
        Segment,    // inside a marker segment other than a scan header
        ScanHeader, // inside a scan header, kept until it is judged
        Tail,       // after the end marker
    };
    // Whether the scan whose header is in header_ is needed.
    bool isNeeded() const;

    std::vector<int> dcOnly_;
    State state_ = State::Data;
    bool keep_ = true; // the data of the scan at hand goes through
    int length_ = 0;   // of the marker segment at hand
    int remaining_ = 0;
    QByteArray header_; // of a scan, from its marker on
};

} // namespace codecs

#endif
