// The key-file text of our own parser (the Windows build's settings files): what GLib's key files
// hold reads back as GLib reads it.
#include "platform/key_file_text.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

TEST(KeyFileText, TextsReadAsTheirGroupsAndValues) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<KeyFileGroup> groups;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"comments and blank lines",
       "# a comment\n\n[pairing]\n# another\nuntil=12\n\n",
       {{"pairing", {{"until", "12"}}}}},
      {"a group without keys", "[10.0.0.5]\n", {{"10.0.0.5", {}}}},
      {"spaces around the equals sign",
       "[g]\nname = Phone of Ann \n",
       {{"g", {{"name", "Phone of Ann"}}}}},
      {"escapes", "[g]\nv=\\sa\\tb\\nc\\rd\\\\e\\x\n", {{"g", {{"v", " a\tb\nc\rd\\e\\x"}}}}},
      {"CRLF line ends", "[g]\r\nk=v\r\n", {{"g", {{"k", "v"}}}}},
      {"no final line end", "[g]\nk=v", {{"g", {{"k", "v"}}}}},
      {"an empty value", "[g]\nk=\n", {{"g", {{"k", ""}}}}},
      {"an equals sign in the value", "[g]\nk=a=b\n", {{"g", {{"k", "a=b"}}}}},
      {"a key given twice keeps the last value",
       "[g]\nk=1\nj=2\nk=3\n",
       {{"g", {{"k", "3"}, {"j", "2"}}}}},
      {"a group named twice is one group",
       "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n",
       {{"a", {{"x", "1"}, {"z", "3"}}}, {"b", {{"y", "2"}}}}},
      {"UTF-8 passes unchanged",
       "[g]\nname=T\xc3\xa9l\xc3\xa9phone\n",
       {{"g", {{"name", "T\xc3\xa9l\xc3\xa9phone"}}}}},
  };
  for (const Case& c : cases) {
    std::vector<KeyFileGroup> groups;
    std::string error;
    ASSERT_TRUE(parseKeyFileText(c.text, groups, error)) << c.what << ": " << error;
    ASSERT_EQ(groups.size(), c.groups.size()) << c.what;
    for (size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(groups[i].name, c.groups[i].name) << c.what;
      EXPECT_EQ(groups[i].values, c.groups[i].values) << c.what;
    }
  }
}

TEST(KeyFileText, MalformedTextsAreRefusedWithTheLine) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"k=v\n", "line 1"}, {"[g]\njust words\n", "line 2"}, {"[g\n", "line 1"},
      {"[]\n", "line 1"},  {"[g]\n=v\n", "line 2"},         {"# c\n\nk=v\n", "line 3"},
  };
  for (const Case& c : cases) {
    std::vector<KeyFileGroup> groups;
    std::string error;
    EXPECT_FALSE(parseKeyFileText(c.text, groups, error)) << c.text;
    EXPECT_NE(error.find(c.line), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(KeyFileText, WrittenTextReadsBackToTheSameGroups) {
  const std::vector<KeyFileGroup> groups = {
      {"pairing", {{"until", "1700000000"}}},
      {"192.168.1.23", {{"name", " Ann's phone\t(new)\n"}, {"mac", "aa:bb:cc:dd:ee:ff"}}},
      {"10.1.0.0/16", {}},
      {"path", {{"p", "C:\\Users\\ann"}}},
  };
  const std::string text = formatKeyFileText(groups);
  EXPECT_EQ(text.rfind("[pairing]\nuntil=1700000000\n\n[192.168.1.23]\nname=\\sAnn's", 0), 0u)
      << text;
  std::vector<KeyFileGroup> back;
  std::string error;
  ASSERT_TRUE(parseKeyFileText(text, back, error)) << error;
  ASSERT_EQ(back.size(), groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(back[i].name, groups[i].name);
    EXPECT_EQ(back[i].values, groups[i].values);
  }
}

}  // namespace
}  // namespace tw
