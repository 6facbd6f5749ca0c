#pragma once

#include <string>
#include <vector>

namespace tw {

// A QR code as a square of modules, true for dark, with no quiet zone; empty when the text does
// not fit one.
struct QrCode {
  int size = 0;
  std::vector<bool> modules;  // row by row
  bool dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size &&
           modules[static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)];
  }
};

QrCode makeQrCode(const std::string& text);

// The code drawn for a terminal with half-block characters (two rows of modules a line), dark
// modules as the terminal's background, with a quiet zone of 2 modules around it.
std::string qrTerminalText(const QrCode& code);

}  // namespace tw
