/*
 * Copies a JPEG stream byte by byte through a state machine and drops the scans judged unneeded.
 * All progress lives in members, so a marker, a length or a scan header may be split between two
 * calls of pass(). A scan header is withheld in header_ until it is whole; isNeeded() then judges
 * it, and the verdict stays in keep_ for the entropy-coded data behind it, until another scan
 * header or marker segment comes.
 */
#include "codecs/jpeg_scan_filter.h"

#include <algorithm>

namespace codecs {

namespace {

constexpr unsigned char kMarker = 0xFF;
constexpr unsigned char kStartOfScan = 0xDA;
constexpr unsigned char kEndOfImage = 0xD9;

// Markers that stand alone, without a length: restarts, the start of the
// image and TEM; and 0x00, a stuffed 0xFF inside entropy-coded data.
bool standsAlone(unsigned char code)
{
    return code == 0x00 || code == 0x01 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7);
}

} // namespace

bool JpegScanFilter::isNeeded() const
{
    // FF DA, length (2), Ns, Ns × (component, tables), Ss, Se, Ah/Al.
    const auto byte = [this](qsizetype at) { return int(static_cast<unsigned char>(header_[at])); };
    if (header_.size() < 5)
        return true;
    const int components = byte(4);
    // Ss follows the component pairs: with one component it is byte 7, with three byte 11. A
    // header longer than this also holds every identifier the loop below reads.
    const qsizetype spectralStart = 5 + 2 * qsizetype(components);
    if (header_.size() <= spectralStart || byte(spectralStart) == 0)
        return true; // too short to judge (libjpeg will say so), or a DC scan
    // One component outside dcOnly_ is enough to keep a scan, since its data cannot be split by
    // component here.
    for (int i = 0; i < components; ++i)
        if (std::find(dcOnly_.begin(), dcOnly_.end(), byte(5 + 2 * i)) == dcOnly_.end())
            return true;
    return false;
}

void JpegScanFilter::pass(QByteArrayView in, QByteArray &out)
{
    for (const char c : in) {
        const auto b = static_cast<unsigned char>(c);
        switch (state_) {
        case State::Data:
            // The 0xFF is held back until the next byte shows what it starts; the Marker state
            // then writes or drops both.
            if (b == kMarker)
                state_ = State::Marker;
            else if (keep_)
                out += c;
            break;
        case State::Marker:
            // One 0xFF stays pending, so in a kept scan FF FF D9 comes out unchanged.
            if (b == kMarker) { // a fill byte
                if (keep_)
                    out += c;
            } else if (standsAlone(b)) {
                if (keep_) {
                    out += char(kMarker);
                    out += c;
                }
                state_ = State::Data;
            } else if (b == kStartOfScan) {
                header_ = QByteArray("\xFF\xDA", 2);
                state_ = State::ScanHeader;
            } else {
                // The scan at hand ends at any other marker.
                keep_ = true;
                out += char(kMarker);
                out += c;
                state_ = b == kEndOfImage ? State::Tail : State::Length1;
            }
            break;
        case State::Length1:
            out += c;
            length_ = b << 8;
            state_ = State::Length2;
            break;
        case State::Length2:
            out += c;
            // The length counts its own two bytes: 00 43 is 67, so 65 bytes follow. A length of 2
            // or less leaves no segment to copy.
            remaining_ = (length_ | b) - 2;
            state_ = remaining_ > 0 ? State::Segment : State::Data;
            break;
        case State::Segment:
            out += c;
            if (--remaining_ == 0)
                state_ = State::Data;
            break;
        case State::ScanHeader:
            header_ += c;
            if (header_.size() >= 4) {
                // The length leaves out the two marker bytes: FF DA 00 08 makes a header of 10
                // bytes.
                const qsizetype whole = 2 + (int(static_cast<unsigned char>(header_[2])) << 8 |
                                             int(static_cast<unsigned char>(header_[3])));
                if (header_.size() >= std::max<qsizetype>(whole, 4)) {
                    keep_ = isNeeded();
                    if (keep_)
                        out += header_;
                    header_.clear();
                    state_ = State::Data;
                }
            }
            break;
        case State::Tail:
            out += c;
            break;
        }
    }
}

} // namespace codecs
