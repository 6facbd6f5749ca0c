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
  constexpr int kQuiet = 2;
  std::string out;
  // Light modules are drawn (full, upper or lower half block), dark ones left blank, so the code
  // reads on a dark terminal; the quiet zone is light.
  for (int y = -kQuiet; y < code.size + kQuiet; y += 2) {
    for (int x = -kQuiet; x < code.size + kQuiet; ++x) {
      const bool top = !code.dark(x, y);
      const bool bottom = y + 1 < code.size + kQuiet && !code.dark(x, y + 1);
      if (top && bottom)
        out += "\u2588";
      else if (top)
        out += "\u2580";
      else if (bottom)
        out += "\u2584";
      else
        out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace tw
