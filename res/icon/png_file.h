#pragma once
// A minimal PNG writer for previews: 8-bit RGBA, stored (uncompressed) deflate blocks.
#include <cstdint>
#include <vector>

#include "res/icon/updater_mark.h"

// `pixels` holds width x height pixels, rows from the top.
std::vector<uint8_t> BuildPng(int width, int height, const std::vector<Rgba>& pixels);
