// The application icon, drawn in code: a dark rounded tile holding a ring with
// a tail in the accent colour.
#pragma once

#include <string>

namespace quelt::desktop {

// size x size pixels, 8-bit RGBA, rows top to bottom (4 * size * size bytes).
std::string AppIconRgba(int size);
// The 256 x 256 icon as a PNG file (IHDR, one IDAT, IEND).
const std::string& AppIconPng();
// Encodes RGBA pixels as a PNG with exactly one IHDR, IDAT and IEND chunk.
std::string EncodePngRgba(const std::string& rgba, int width, int height);

}  // namespace quelt::desktop
