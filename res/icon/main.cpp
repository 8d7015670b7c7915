// Draws the stub's icon and writes it as an .ico file; with a second path, also a PNG
// preview of all six images, enlarged, over light and dark backgrounds.
//   icon_drawer res/stub.ico [preview.png]
#include <cstdio>
#include <fstream>
#include <iostream>

#include "res/icon/ico_file.h"
#include "res/icon/png_file.h"

namespace {

constexpr int kScale = 4;
constexpr int kGap = 8;
// The largest size comes first; BuildPreview takes its cell width from that 48, so a larger size
// here needs a larger cell there.
constexpr int kSizes[] = {48, 32, 16};
constexpr Rgba kLight{240, 240, 240, 255};
constexpr Rgba kDark{40, 44, 52, 255};

bool WriteFile(const char* path, const std::vector<uint8_t>& bytes) {
    // Binary mode keeps bytes of value 10 from being expanded to line ends on Windows. If the file
    // cannot be opened, the stream is already in a failed state, the write does nothing and the
    // result is false.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// Blends a colour with straight alpha over an opaque background. Black at alpha 128 over 240 gives
// (0 * 128 + 240 * 127) / 255 = 119, rounded down.
Rgba Over(Rgba top, Rgba back) {
    auto mix = [&](int f, int b) {
        return static_cast<uint8_t>((f * top.a + b * (255 - top.a)) / 255);
    };
    return {mix(top.r, back.r), mix(top.g, back.g), mix(top.b, back.b), 255};
}

// An opaque picture stored row by row from the top, starting out light. Coordinates are not
// checked, so callers must keep each rectangle inside the width and height.
class Canvas {
  public:
    Canvas(int width, int height)
        : width_(width), height_(height), pixels_(static_cast<size_t>(width * height), kLight) {}

    void Fill(int x, int y, int w, int h, Rgba colour) {
        for (int row = y; row < y + h; ++row) {
            for (int column = x; column < x + w; ++column) {
                pixels_[static_cast<size_t>(row * width_ + column)] = colour;
            }
        }
    }

    // Pastes `pixel(column, row)` enlarged kScale times at (x, y).
    template <typename PixelAt> void Paste(int x, int y, int size, PixelAt pixel) {
        for (int row = 0; row < size * kScale; ++row) {
            for (int column = 0; column < size * kScale; ++column) {
                Rgba& target = pixels_[static_cast<size_t>((y + row) * width_ + x + column)];
                // Integer division repeats each source pixel over a block of kScale by kScale:
                // target columns 0 to 3 all read source column 0. The blend uses what is already
                // there, so backgrounds must be filled first.
                target = Over(pixel(column / kScale, row / kScale), target);
            }
        }
    }

    std::vector<uint8_t> Png() const { return BuildPng(width_, height_, pixels_); }

  private:
    int width_;
    int height_;
    std::vector<Rgba> pixels_;
};

// Rows: 8-bit on light, 32-bit on light, 32-bit on dark. Columns: 48, 32, 16 pixels.
std::vector<uint8_t> BuildPreview() {
    // 48 * 4 + 8 = 200 pixels per cell, which makes the canvas 3 * 200 + 8 = 608 pixels square.
    const int cell = 48 * kScale + kGap;
    Canvas canvas(3 * cell + kGap, 3 * cell + kGap);
    // The dark band covers rows 400 to 607, including the gaps above and below the third row of
    // images.
    canvas.Fill(0, 2 * cell, 3 * cell + kGap, cell + kGap, kDark);
    const Palette palette = MarkPalette();
    for (int i = 0; i < 3; ++i) {
        const int size = kSizes[i];
        const int x = kGap + i * cell;
        const IndexedImage indexed = DrawMarkIndexed(size);
        const TrueColorImage alpha = DrawMarkTrueColor(size);
        canvas.Paste(x, kGap, size, [&](int c, int r) {
            const size_t at = static_cast<size_t>(r * size + c);
            Rgba p = palette[indexed.indices[at]];
            // The palette carries no transparency for the pixel, so the drawing's opaque flag
            // decides whether the background shows through.
            p.a = indexed.opaque[at] != 0 ? 255 : 0;
            return p;
        });
        auto alphaPixel = [&](int c, int r) {
            return alpha.pixels[static_cast<size_t>(r * size + c)];
        };
        canvas.Paste(x, kGap + cell, size, alphaPixel);
        canvas.Paste(x, kGap + 2 * cell, size, alphaPixel);
    }
    return canvas.Png();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: icon_drawer OUTPUT.ico [PREVIEW.png]\n";
        // Wrong usage exits with 2, a failed write with 1.
        return 2;
    }
    if (!WriteFile(argv[1], BuildStubIcon())) {
        std::cerr << "icon_drawer: cannot write " << argv[1] << "\n";
        return 1;
    }
    // The preview is drawn only when asked for and after the icon is written, so a failure here
    // leaves the new icon in place.
    if (argc == 3 && !WriteFile(argv[2], BuildPreview())) {
        std::cerr << "icon_drawer: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
