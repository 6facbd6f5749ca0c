#include "platform/win32/win32_clipboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tw {
namespace {

// The clipboard's CF_UNICODETEXT as another program reads it; nullopt when there is none.
std::optional<std::u16string> clipboardText() {
  if (!::OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::u16string> text;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* units = static_cast<const char16_t*>(::GlobalLock(data))) {
      text = std::u16string(units);
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

TEST(Win32Clipboard, PlacedTextIsWhatOtherProgramsRead) {
  Win32Clipboard clipboard;
  const std::u16string texts[] = {u"a\r\nb", u"Gr\u00FC\u00DFe \u20AC \U0001F600", u""};
  for (const std::u16string& text : texts) {
    ASSERT_TRUE(clipboard.placeText(text.data(), text.size()));
    EXPECT_EQ(clipboardText(), text);
  }
}

TEST(Win32Clipboard, HeldOpenElsewhereKeepsItsContent) {
  Win32Clipboard clipboard;
  const std::u16string before = u"the user's own";
  ASSERT_TRUE(clipboard.placeText(before.data(), before.size()));
  ASSERT_TRUE(::OpenClipboard(nullptr));  // this thread holds it open now
  const std::u16string text = u"not placed";
  EXPECT_FALSE(clipboard.placeText(text.data(), text.size()));
  ::CloseClipboard();
  EXPECT_EQ(clipboardText(), before);
  // Closed again: placing works as before.
  ASSERT_TRUE(clipboard.placeText(text.data(), text.size()));
  EXPECT_EQ(clipboardText(), text);
}

TEST(Win32Clipboard, StoppedRefusesAtOnce) {
  Win32Clipboard clipboard;
  clipboard.stopWaiting();
  const std::u16string text = u"late";
  EXPECT_FALSE(clipboard.placeText(text.data(), text.size()));
}

}  // namespace
}  // namespace tw
