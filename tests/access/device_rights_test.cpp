// What a trusted device may do: the command line's --allow list, the key's text in the
// trusted-client list, and the list's file carrying the rights of every kind of entry.

#include "access/device_rights.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "access/client_list.h"

namespace tw {
namespace {

// Follows rights between text and bits in both directions, with two readers of differing
// strictness. The command-line parser refuses a word it does not know, while the reader of the
// stored key sets such a word aside so that it can be written back. The file tests then carry both
// sorts of words through load, save and load again, and end at the listing shown to the user.
// Throughout, an entry without the key has every right, whereas an empty key grants none.
constexpr unsigned kListen = DeviceRights::kListen;
constexpr unsigned kInput = DeviceRights::kInput;
constexpr unsigned kMedia = DeviceRights::kMedia;
constexpr unsigned kPower = DeviceRights::kPower;

TEST(DeviceRightsTest, AllowListIsParsedOrRefusedWithTheWordAtFault) {
  // Only commas separate words: blanks around a word are trimmed and empty items skipped, so
  // 'listen,' passes, but 'listen input' is one unknown word. Case matters, and a list with no
  // word left in it is refused.
  const struct {
    const char* text;
    bool valid;
    unsigned granted;
    const char* errorHolds;  // for a refusal
  } cases[] = {
      {"listen,input,media,power", true, DeviceRights::kAll, nullptr},
      {"power,listen", true, kListen | kPower, nullptr},
      {"listen", true, kListen, nullptr},
      {" input , media ", true, kInput | kMedia, nullptr},
      {"listen,,listen", true, kListen, nullptr},
      {"listen,", true, kListen, nullptr},
      {"listen,camera", false, 0, "'camera' is not a right"},
      {"Listen", false, 0, "'Listen' is not a right"},
      {"listen input", false, 0, "'listen input' is not a right"},
      {"all", false, 0, "'all' is not a right"},
      {"", false, 0, "no right given"},
      {" , ", false, 0, "no right given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<DeviceRights> rights = parseAllowed(c.text, error);
    // Fatal, because the branch below dereferences the rights when the row is marked valid.
    ASSERT_EQ(rights.has_value(), c.valid) << error;
    if (c.valid) {
      EXPECT_EQ(rights->granted, c.granted);
      // An unknown word refuses the whole list, so an accepted one has nothing set aside.
      EXPECT_TRUE(rights->unknown.empty());
    } else {
      EXPECT_NE(error.find(c.errorHolds), std::string::npos) << error;
      // Every refusal also lists the words that would be accepted, even when no word was given.
      EXPECT_NE(error.find("listen, input, media and power"), std::string::npos) << error;
    }
  }
}

TEST(DeviceRightsTest, KeyTextKeepsWordsOfAnotherBuild) {
  // Known words are written in a fixed order, whatever order they came in, and unknown ones follow
  // without repeats: 'screen, listen' becomes 'listen,screen'.
  const struct {
    const char* text;
    unsigned granted;
    std::vector<std::string> unknown;
    const char* written;
  } cases[] = {
      {"listen,input,media,power", DeviceRights::kAll, {}, "listen,input,media,power"},
      {"power,listen", kListen | kPower, {}, "listen,power"},
      {"listen,camera,camera", kListen, {"camera"}, "listen,camera"},
      {"screen, listen", kListen, {"screen"}, "listen,screen"},
      {"", 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DeviceRights rights = rightsFromText(c.text);
    EXPECT_EQ(rights.granted, c.granted);
    EXPECT_EQ(rights.unknown, c.unknown);
    EXPECT_EQ(rightsText(rights), c.written);
    EXPECT_EQ(rightsFromText(rightsText(rights)), rights) << "read back as written";
  }
  // A default-constructed value grants everything, which is what an entry without the key relies
  // on.
  EXPECT_TRUE(DeviceRights{}.everything());
  // All four known rights plus an unknown word do not count as everything. If they did, the key
  // would be left out on saving and 'camera' lost.
  EXPECT_FALSE(rightsFromText("listen,input,media,power,camera").everything());
}

class RightsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-rights-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    // The file sits directly in the scratch folder, so the tests can write it without creating
    // folders first.
    path = folder + "/clients";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string read() const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // load follows.
  void write(const std::string& text) const { std::ofstream(path) << text; }

  std::string folder;
  std::string path;
};

TEST_F(RightsFileTest, RightsOfEveryKindOfEntrySurviveARewrite) {
  // Five entries for five cases: a known right, an unknown word among known ones, a browser, an
  // entry without the key, and one whose address does not parse.
  write(
      "[192.168.1.5]\nkind=address\naddress=192.168.1.5\nmac=\nname=Phone\nadded=1\n"
      "last-seen=0\nrights=listen\n\n"
      "[10.1.0.0/16]\nkind=range\naddress=10.1.0.0/16\nname=Lab\nadded=2\nlast-seen=0\n"
      "rights=media,camera,power\n\n"
      "[web-abc]\nkind=web\nname=Tablet\nadded=3\nrights=input\nkey=00\n\n"
      "[192.168.1.6]\nkind=address\naddress=192.168.1.6\nmac=\nname=Old\nadded=4\n"
      "last-seen=0\n\n"
      "[bad]\nkind=address\naddress=nowhere\nrights=listen\n");
  ClientListFile file(path);
  ClientList list;
  std::string error;
  ASSERT_TRUE(file.load(list, error)) << error;
  ASSERT_EQ(list.entries().size(), 5u);
  EXPECT_EQ(list.entries()[0].rights, DeviceRights::only(kListen));
  EXPECT_EQ(list.entries()[1].rights.granted, kMedia | kPower);
  EXPECT_EQ(list.entries()[1].rights.unknown, std::vector<std::string>{"camera"});
  EXPECT_EQ(list.entries()[2].rights, DeviceRights::only(kInput)) << "a browser's too";
  EXPECT_TRUE(list.entries()[3].rights.everything()) << "no key: every right, as before";

  ASSERT_TRUE(file.save(list, error)) << error;
  const std::string text = read();
  EXPECT_NE(text.find("name=Phone\nadded=1\nlast-seen=0\nrights=listen\n"), std::string::npos)
      << text;
  // Read as media,camera,power, the words come back with the known ones first and the unknown one
  // last.
  EXPECT_NE(text.find("rights=media,power,camera\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rights=input\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("name=Old\nadded=4\nlast-seen=0\nrights"), std::string::npos)
      << "an entry with every right is written without the key\n"
      << text;
  EXPECT_NE(text.find("[bad]\nkind=address\naddress=nowhere\nrights=listen\n"), std::string::npos)
      << "an unreadable entry goes back as it came, once\n"
      << text;
  // The unreadable entry keeps its original keys, rights among them, so writing the parsed rights
  // as well would double the line.
  EXPECT_EQ(text.find("rights=listen\nrights=listen"), std::string::npos) << text;

  ClientList back;
  ASSERT_TRUE(file.load(back, error)) << error;
  // Fatal, since the loop below indexes both lists by the same position.
  ASSERT_EQ(back.entries().size(), list.entries().size());
  for (size_t i = 0; i < back.entries().size(); ++i)
    EXPECT_EQ(back.entries()[i].rights, list.entries()[i].rights) << back.entries()[i].id;
}

TEST_F(RightsFileTest, ChangedRightsAreWrittenAndShownByTheListing) {
  ClientListFile file(path);
  ClientList list;
  list.trust(*AddressRange::parse("192.168.1.23"), "Phone", 10).rights =
      DeviceRights::only(kListen | kMedia);
  // No rights at all is not the same as no key: this has to be saved as an empty 'rights=', or the
  // entry would load again with everything.
  list.trust(*AddressRange::parse("192.168.1.24"), "Mute", 10).rights = DeviceRights::only(0);
  list.trust(*AddressRange::parse("192.168.1.25"), "All", 10);
  std::string error;
  ASSERT_TRUE(file.save(list, error)) << error;
  ClientList back;
  ASSERT_TRUE(file.load(back, error)) << error;
  EXPECT_EQ(back.entries()[0].rights.granted, kListen | kMedia);
  EXPECT_EQ(back.entries()[1].rights.granted, 0u) << "rights= grants nothing";
  EXPECT_TRUE(back.entries()[2].rights.everything());

  const std::string shown = describeClients(back);
  EXPECT_NE(shown.find("\"Phone\"  may listen,media  added"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"Mute\"  may do nothing  added"), std::string::npos) << shown;
  // The listing mentions rights only where they are limited, so an entry with all of them has no
  // 'may' after its name.
  EXPECT_EQ(shown.find("\"All\"  may"), std::string::npos) << shown;
}

}  // namespace
}  // namespace tw
