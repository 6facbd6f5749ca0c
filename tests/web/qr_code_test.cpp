#include "web/qr_code.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tw {
namespace {

TEST(QrCode, HoldsTheAddressAndDrawsInHalfBlocks) {
  const std::string address = "http://192.168.1.20:17770/#k=00112233445566778899aabbccddeeff";
  QrCode code = makeQrCode(address);
  ASSERT_GE(code.size, 21);
  EXPECT_EQ((code.size - 17) % 4, 0);  // a QR version's side
  // The three finder patterns: dark corners of 7 by 7 with a light ring inside.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{code.size - 7, 0}, std::pair{0, code.size - 7}}) {
    EXPECT_TRUE(code.dark(x, y));
    EXPECT_FALSE(code.dark(x + 1, y + 1));
    EXPECT_TRUE(code.dark(x + 3, y + 3));
  }
  std::istringstream text(qrTerminalText(code));
  std::string line;
  int lines = 0;
  while (std::getline(text, line)) {
    ++lines;
    // Colours of its own on every line, reset before the line ends.
    EXPECT_EQ(line.rfind("\x1b[38;5;16;48;5;231m", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with("\x1b[0m")) << line;
  }
  // Two rows of modules a line, with the quiet zone above and below.
  EXPECT_EQ(lines, (code.size + 2 * kQrQuietZone + 1) / 2);
}

}  // namespace
}  // namespace tw
