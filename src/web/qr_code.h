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

// The quiet zone around the code, in modules, as the QR standard asks.
inline constexpr int kQrQuietZone = 4;

// The code drawn for a terminal with half-block characters (two rows of modules a line) in
// colours of its own, black on white whatever the terminal's theme, with the quiet zone around
// it. Each line sets the colours at its start and resets them before its end.
std::string qrTerminalText(const QrCode& code);

}  // namespace tw
