/*
 * Draws the mark by testing sample points instead of tracing outlines. CoverPixel puts a grid of
 * points through PartAt and counts how many fall on each part. The true-colour image blends those
 * counts into colour and alpha; the indexed image reduces them to a mask bit and one palette
 * index. Both start from the same counts, which keeps the two images in step.
 */
#include "res/icon/updater_mark.h"

#include <cmath>

namespace {

// Shapes live in the unit square, y pointing down; angles turn clockwise from +x.
constexpr double kPi = 3.14159265358979323846;
constexpr double kCentre = 0.5;
// With the half width below, the ring's band lies between 0.275 and 0.425 from the centre.
constexpr double kRingRadius = 0.35;
constexpr double kRingHalfWidth = 0.075;
// The arc covers 270 degrees. The gap from 240 to 330 degrees is at the top, since y points down,
// and the arc's head reaches into it.
constexpr double kArcStart = -30.0 * kPi / 180.0;
constexpr double kArcEnd = 240.0 * kPi / 180.0;
constexpr double kHeadHalfWidth = 0.18;
constexpr double kHeadLength = 0.21;
constexpr double kShaftHalfWidth = 0.065;
constexpr double kShaftTop = 0.28;
constexpr double kShaftBottom = 0.55;
constexpr double kArrowHeadTop = 0.50;
constexpr double kArrowHeadHalfWidth = 0.18;
constexpr double kArrowTip = 0.72;

// Samples per pixel along each axis.
constexpr int kGrid = 8;

// The values are also indexes: into the sample counts, into kPartColours and, for the ring and the
// arrow, into the palette. Reordering them means changing all of these together.
enum Part { kNone = 0, kRing = 1, kArrow = 2, kPartCount = 3 };

constexpr Rgba kPartColours[kPartCount] = {
    {0, 0, 0, 0},
    {29, 95, 191, 255}, // ring: blue
    {34, 160, 75, 255}, // arrow: green
};

struct Point {
    double x;
    double y;
};

// Which side of the line a->b the point is on (sign of the cross product).
double Side(Point a, Point b, Point p) {
    return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

// Accepts corners in either turning order, as the three signs only have to agree. A point on an
// edge gives 0, which fits both cases, so edges count as inside.
bool InTriangle(Point a, Point b, Point c, Point p) {
    const double s1 = Side(a, b, p);
    const double s2 = Side(b, c, p);
    const double s3 = Side(c, a, p);
    return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
}

bool InArc(Point p) {
    const double dx = p.x - kCentre;
    const double dy = p.y - kCentre;
    const double distance = std::sqrt(dx * dx + dy * dy);
    if (std::fabs(distance - kRingRadius) > kRingHalfWidth) {
        return false;
    }
    double angle = std::atan2(dy, dx);
    // atan2 gives -180 to 180 degrees, but the arc runs on to 240. Angles before the start are
    // moved up a full turn: -150 becomes 210, which is on the arc, and -100 becomes 260, which is
    // in the gap.
    if (angle < kArcStart) {
        angle += 2 * kPi;
    }
    return angle >= kArcStart && angle <= kArcEnd;
}

// The head at the end of the arc, pointing on along the circle.
bool InArcHead(Point p) {
    const Point radial{std::cos(kArcEnd), std::sin(kArcEnd)};
    // The radial direction turned by a quarter, towards growing angles, so the tip points onward
    // from the end of the arc.
    const Point tangent{-radial.y, radial.x};
    const Point base{kCentre + kRingRadius * radial.x, kCentre + kRingRadius * radial.y};
    const Point outer{base.x + kHeadHalfWidth * radial.x, base.y + kHeadHalfWidth * radial.y};
    const Point inner{base.x - kHeadHalfWidth * radial.x, base.y - kHeadHalfWidth * radial.y};
    const Point tip{base.x + kHeadLength * tangent.x, base.y + kHeadLength * tangent.y};
    return InTriangle(outer, inner, tip, p);
}

bool InDownArrow(Point p) {
    const bool inShaft =
        std::fabs(p.x - kCentre) <= kShaftHalfWidth && p.y >= kShaftTop && p.y <= kShaftBottom;
    return inShaft ||
           InTriangle({kCentre - kArrowHeadHalfWidth, kArrowHeadTop},
                      {kCentre + kArrowHeadHalfWidth, kArrowHeadTop}, {kCentre, kArrowTip}, p);
}

Part PartAt(Point p) {
    // The arrow is tested first, so a sample lying in both shapes would count once, as arrow.
    if (InDownArrow(p)) {
        return kArrow;
    }
    if (InArc(p) || InArcHead(p)) {
        return kRing;
    }
    return kNone;
}

// How many of the pixel's kGrid x kGrid samples each part covers.
std::array<int, kPartCount> CoverPixel(int size, int column, int row) {
    std::array<int, kPartCount> counts{};
    for (int sy = 0; sy < kGrid; ++sy) {
        for (int sx = 0; sx < kGrid; ++sx) {
            // Samples sit in the middle of their grid cells: the first is 1/16 of a pixel from the
            // edge. Dividing by `size` maps the pixel into the unit square, so `size` must not be
            // 0.
            const Point p{(column + (sx + 0.5) / kGrid) / size, (row + (sy + 0.5) / kGrid) / size};
            ++counts[PartAt(p)];
        }
    }
    return counts;
}

constexpr int kSamples = kGrid * kGrid;

int Covered(const std::array<int, kPartCount>& counts) {
    return kSamples - counts[kNone];
}

// The one threshold both depths share: 8-bit opaque, 32-bit alpha of 128 or more.
bool IsMostlyCovered(int covered) {
    return 2 * covered >= kSamples;
}

uint8_t AlphaFor(int covered) {
    // Rounds half up, so exactly half coverage gives 128.
    return static_cast<uint8_t>((covered * 255 * 2 + kSamples) / (2 * kSamples));
}

Rgba BlendParts(const std::array<int, kPartCount>& counts) {
    const int covered = Covered(counts);
    // Leaves an untouched pixel fully transparent and keeps the divisions below from dividing by
    // 0.
    if (covered == 0) {
        return {};
    }
    int r = 0;
    int g = 0;
    int b = 0;
    // Averages over the covered samples only, so an edge pixel keeps the part's full colour and
    // fades through alpha alone. Ten ring and ten arrow samples give a red of (290 + 340 + 10) /
    // 20 = 32.
    for (int part = kRing; part < kPartCount; ++part) {
        r += kPartColours[part].r * counts[part];
        g += kPartColours[part].g * counts[part];
        b += kPartColours[part].b * counts[part];
    }
    return {static_cast<uint8_t>((r + covered / 2) / covered),
            static_cast<uint8_t>((g + covered / 2) / covered),
            static_cast<uint8_t>((b + covered / 2) / covered), AlphaFor(covered)};
}

Part DominantPart(const std::array<int, kPartCount>& counts) {
    // A tie goes to the ring, and so does a pixel without coverage; the caller therefore checks
    // the coverage first.
    return counts[kArrow] > counts[kRing] ? kArrow : kRing;
}

} // namespace

Palette MarkPalette() {
    Palette palette{};
    int next = 0;
    // These three entries must stay in the order of Part, because DrawMarkIndexed stores Part
    // values as palette indexes.
    palette[next++] = {0, 0, 0, 0};
    palette[next++] = kPartColours[kRing];
    palette[next++] = kPartColours[kArrow];
    for (int r = 0; r < 6; ++r) {
        for (int g = 0; g < 6; ++g) {
            for (int b = 0; b < 6; ++b) {
                palette[next++] = {static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 51),
                                   static_cast<uint8_t>(b * 51), 0};
            }
        }
    }
    // The 3 fixed entries and 216 cube colours leave 37 greys. Their levels run from 255 / 38 = 6
    // to 37 * 255 / 38 = 248, leaving out pure black and white, which the cube already has.
    const int greys = 256 - next;
    for (int i = 1; next < 256; ++i) {
        const auto level = static_cast<uint8_t>(i * 255 / (greys + 1));
        palette[next++] = {level, level, level, 0};
    }
    // Needed for the ring and arrow entries, which were copied with alpha 255.
    for (Rgba& entry : palette) {
        entry.a = 0; // the reserved byte of a palette entry
    }
    return palette;
}

TrueColorImage DrawMarkTrueColor(int size) {
    TrueColorImage image{size, std::vector<Rgba>(static_cast<size_t>(size * size))};
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            image.pixels[static_cast<size_t>(row * size + column)] =
                BlendParts(CoverPixel(size, column, row));
        }
    }
    return image;
}

IndexedImage DrawMarkIndexed(int size) {
    const size_t count = static_cast<size_t>(size * size);
    IndexedImage image{size, std::vector<uint8_t>(count), std::vector<uint8_t>(count)};
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            const auto counts = CoverPixel(size, column, row);
            const size_t at = static_cast<size_t>(row * size + column);
            image.opaque[at] = IsMostlyCovered(Covered(counts)) ? 1 : 0;
            // Palette entries 1 and 2 are the ring and the arrow.
            image.indices[at] =
                image.opaque[at] != 0 ? static_cast<uint8_t>(DominantPart(counts)) : 0;
        }
    }
    return image;
}
