#pragma once
// The stub's icon artwork: a circular arrow around a downward arrow. Drawn from one set of
// shapes at every size and depth, so the 8-bit and 32-bit images show the same mark.
#include <array>
#include <cstdint>
#include <vector>

struct Rgba {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;
};

// Square images, rows from the top.
struct TrueColorImage {
    int size = 0;
    std::vector<Rgba> pixels; // straight (not premultiplied) alpha
};

struct IndexedImage {
    int size = 0;
    std::vector<uint8_t> indices;
    std::vector<uint8_t> opaque; // 0 where the mask makes the pixel transparent, else 1
};

using Palette = std::array<Rgba, 256>;

// The 256 colours of the 8-bit images: black first (under transparent pixels), then the
// mark's colours, then a 6x6x6 colour cube and a grey ramp.
Palette MarkPalette();

// Anti-aliased: each pixel's alpha is the share of the mark that covers it.
TrueColorImage DrawMarkTrueColor(int size);

// Crisp: a pixel is opaque when the mark covers at least half of it, and takes the colour
// of the part that covers most of it. Opaque here exactly where the true-colour image of
// the same size has alpha 128 or more.
IndexedImage DrawMarkIndexed(int size);
