#pragma once
// Writes an .ico file: a directory of images, each in DIB form (a 40-byte bitmap header
// with twice the height, the palette for 8 bits per pixel, the colour bitmap from the
// bottom row up, then the 1-bit mask, 1 meaning transparent).
#include <cstdint>
#include <vector>

#include "res/icon/updater_mark.h"

struct IconImage {
    bool indexed = false;
    IndexedImage eightBit;    // when indexed
    TrueColorImage withAlpha; // otherwise
};

std::vector<uint8_t> BuildIcoFile(const std::vector<IconImage>& images, const Palette& palette);

// The stub's icon: 48, 32 and 16 pixels at 8 bits, then the same sizes at 32 bits.
std::vector<uint8_t> BuildStubIcon();
