// Prints how long the one scaler takes a source pixel, for the shapes the
// decoders feed it: a JPEG decoded at 1/8 or at full size, a full-size
// bitmap, rows in pieces, and enlargements. A program, not a test: it
// asserts no time.
//
// Usage: scaler_bench [ROUNDS]   (default 5; each figure is the best round)

#include "codecs/frame_accumulator.h"

#include <QImage>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Shape {
    const char *name;
    QSize picture;
    int numerator; // of 8, as libjpeg reduces while it decodes
    QSize frame;
    int piece; // pixels a span, 0 for whole rows
};

const Shape kShapes[] = {
    {"5120x2880 JPEG at 1/8 to 98x98", {5120, 2880}, 1, {98, 98}, 0},
    {"4032x3024 JPEG at 1/8 to 98x98", {4032, 3024}, 1, {98, 98}, 0},
    {"640x480 JPEG at 2/8 to 98x98", {640, 480}, 2, {98, 98}, 0},
    {"6000x4000 bitmap to 98x98", {6000, 4000}, 8, {98, 98}, 0},
    {"6000x4000 bitmap in spans of 64", {6000, 4000}, 8, {98, 98}, 64},
    {"40x30 enlarged to 98x98", {40, 30}, 8, {98, 98}, 0},
    {"97x3000 narrow to 98x98", {97, 3000}, 8, {98, 98}, 0},
};

double nanosecondsAPixel(const Shape &shape, int rounds)
{
    codecs::FrameAccumulator probe(shape.picture, shape.numerator, 8, shape.frame);
    const QSize source = probe.sourceSize();
    // A few distinct rows, reused, so that the figure is the scaler's and not the memory's.
    std::vector<std::vector<QRgb>> rows(16, std::vector<QRgb>(size_t(source.width())));
    QRandomGenerator random(1);
    for (auto &row : rows)
        for (QRgb &p : row)
            p = random.generate() | 0xFF000000;
    const qint64 pixels = qint64(source.width()) * source.height();
    // Small pictures are scaled many times a round, for a measurable time.
    const int repeats = int(std::max<qint64>(1, 20'000'000 / pixels));
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) {
            codecs::FrameAccumulator accumulator(shape.picture, shape.numerator, 8, shape.frame);
            for (int y = 0; y < source.height(); ++y) {
                const QRgb *row = rows[size_t(y) % rows.size()].data();
                if (shape.piece == 0) {
                    accumulator.addRow(y, row);
                    continue;
                }
                for (int x = 0; x < source.width(); x += shape.piece)
                    accumulator.addSpan(y, x, row + x, std::min(shape.piece, source.width() - x));
            }
            const QImage frame = accumulator.frame(true);
            if (frame.isNull())
                std::abort();
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / double(pixels) / repeats);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("%-36s %14s\n", "shape (source pixels as added)", "ns a pixel");
    for (const Shape &shape : kShapes)
        std::printf("%-36s %14.3f\n", shape.name, nanosecondsAPixel(shape, rounds));
    return 0;
}
