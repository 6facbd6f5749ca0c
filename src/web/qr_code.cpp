#include "web/qr_code.h"

#include <qrencode.h>

namespace tw {

QrCode makeQrCode(const std::string& text) {
  QrCode code;
  QRcode* encoded = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (encoded == nullptr) return code;
  code.size = encoded->width;
  code.modules.resize(static_cast<size_t>(code.size) * static_cast<size_t>(code.size));
  for (size_t i = 0; i < code.modules.size(); ++i) code.modules[i] = (encoded->data[i] & 1) != 0;
  QRcode_free(encoded);
  return code;
}

std::string qrTerminalText(const QrCode& code) {
  if (code.size == 0) return {};
  // Pure black on pure white from the 256-colour table, which terminal themes leave alone (the
  // first 16 colours are theirs to change): the code reads on a light terminal and a dark one.
  constexpr const char* kBlackOnWhite = "\x1b[38;5;16;48;5;231m";
  constexpr const char* kReset = "\x1b[0m";
  const int end = code.size + kQrQuietZone;
  std::string out;
  for (int y = -kQrQuietZone; y < end; y += 2) {
    out += kBlackOnWhite;
    for (int x = -kQrQuietZone; x < end; ++x) {
      const bool top = code.dark(x, y);
      const bool bottom = code.dark(x, y + 1);
      if (top && bottom)
        out += "\u2588";
      else if (top)
        out += "\u2580";
      else if (bottom)
        out += "\u2584";
      else
        out += ' ';
    }
    out += kReset;
    out += '\n';
  }
  return out;
}

}  // namespace tw
