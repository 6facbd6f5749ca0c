/*
 * Checks the recorder from the typed file name to the finished bytes on disk. Names go in through
 * the dialog's edit box and come out in ServerState's wavPath, while refusals appear as dialog
 * messages. A recording is started by begin(), which takes the name from the box, or by open()
 * with a path; write() appends and finish() fills in the sizes. Files are read back whole and
 * compared at fixed offsets of the 44-byte header. Writing also depends on recordToFile, so the
 * tests set it before they record.
 */
#include "capture/wav_recorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/headless/headless_dialog.h"

namespace tw {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// vector, which the size checks then catch.
std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the lowest byte first; the caller makes sure that four bytes exist at `at`. The top byte
// is made unsigned before its shift, since 0x80 and above would not fit a signed int.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

class WavTest : public ::testing::Test {
 protected:
  ServerState state;
  HeadlessDialog dialog;
  WavRecorder recorder{state, dialog};
};

TEST_F(WavTest, TheFileNameRule) {
  // The extension is matched without regard to case and needs its dot, so "wav" becomes "wav.wav".
  // The 251-character rows are the longest that fit: 251 + 4 characters and the terminating zero
  // fill 256 bytes. An empty name passes unchanged here; begin() is what reports it.
  const struct {
    std::string in, out;
  } cases[] = {
      {"D:\\rec\\test", "D:\\rec\\test.wav"},
      {"D:\\rec\\TEST.WAV", "D:\\rec\\TEST.WAV"},
      {"take.Wav", "take.Wav"},
      {"a", "a.wav"},
      {".wa", ".wa.wav"},
      {"wav", "wav.wav"},
      {"", ""},
      {std::string(251, 'x'), std::string(251, 'x') + ".wav"},
      {std::string(251, 'z') + ".WAV", std::string(251, 'z') + ".WAV"},
  };
  for (const auto& c : cases) {
    dialog.setText(kFileNameEdit, c.in);
    EXPECT_TRUE(recorder.applyFileNameRule()) << c.in;
    EXPECT_EQ(std::string(state.wavPath.data()), c.out) << c.in;
    EXPECT_EQ(dialog.text(kFileNameEdit), c.out.empty() ? c.in : c.out) << c.in;
  }
  EXPECT_TRUE(dialog.messages().empty());
}

// A name that does not fit the 256-byte field with its extension is refused, never cut: a cut
// name can point into another folder ("/data/rec/../x" cut before "/x").
TEST_F(WavTest, ANameTooLongForTheFieldIsRefusedWithAMessage) {
  const std::string refused[] = {
      std::string(252, 'x'),                      // no room for ".wav"
      std::string(300, 'y'),                      // longer than the field itself
      std::string(252, 'z') + ".wav",             // 256 characters with its own extension
      std::string(250, 'd') + "/../" + "secret",  // a cut would leave "ddd.../.." + ".wav"
  };
  state.recordToFile = 1;
  for (const auto& name : refused) {
    HeadlessDialog box;
    // The state is shared by all the cases, so a refused name that got into wavPath would show.
    WavRecorder rec(state, box);
    box.setText(kFileNameEdit, name);
    rec.begin();
    EXPECT_EQ(box.messages(), std::vector<std::string>{"Tidewhisper: The file name is too long!"})
        << name.size();
    EXPECT_EQ(box.text(kFileNameEdit), name) << "the box keeps what the user typed";
    EXPECT_STREQ(state.wavPath.data(), "");
    EXPECT_FALSE(rec.isOpen());
  }
}

TEST_F(WavTest, HeaderAtCreationAndSizesAtFinish) {
  std::string base = ::testing::TempDir() + "wav_sizes";
  dialog.setText(kFileNameEdit, base);
  state.recordToFile = 1;
  {
    // Provisional sizes until the end; a recording that no Stop finished is finished when the
    // program closes (the recorder goes away).
    WavRecorder closing(state, dialog);
    closing.begin();
    uint8_t bytes[4] = {};
    closing.write(bytes, 4);
    // Flushes the open output streams, so the file can be examined while the recorder still holds
    // it.
    std::fflush(nullptr);
    auto provisional = readAll(base + ".wav");
    EXPECT_EQ(u32(provisional, 4), 0u);
    EXPECT_EQ(u32(provisional, 40), 0u);
  }
  auto closed = readAll(base + ".wav");
  ASSERT_EQ(closed.size(), 48u);
  // The RIFF size counts what follows its own field: the data plus 44 - 8 = 36 header bytes.
  EXPECT_EQ(u32(closed, 4), 4u + 36u);
  EXPECT_EQ(u32(closed, 40), 4u);

  recorder.begin();
  std::vector<uint8_t> audio(1000, 0x5A);
  recorder.write(audio.data(), 1000);
  // Six bytes is not a whole number of 4-byte frames; the sizes count bytes just as they were
  // written.
  recorder.write(audio.data(), 6);
  recorder.finish();
  auto done = readAll(base + ".wav");
  ASSERT_EQ(done.size(), 44u + 1006u);
  EXPECT_EQ(std::string(done.begin(), done.begin() + 4), "RIFF");
  EXPECT_EQ(u32(done, 4), 1006u + 36u);
  EXPECT_EQ(std::string(done.begin() + 8, done.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(done, 16), 16u);
  EXPECT_EQ(u16(done, 20), 1u);
  EXPECT_EQ(u16(done, 22), 2u);
  EXPECT_EQ(u32(done, 24), 44100u);
  // 44100 frames of 4 bytes each.
  EXPECT_EQ(u32(done, 28), 176400u);
  EXPECT_EQ(u16(done, 32), 4u);
  EXPECT_EQ(u16(done, 34), 16u);
  EXPECT_EQ(std::string(done.begin() + 36, done.begin() + 40), "data");
  EXPECT_EQ(u32(done, 40), 1006u);
  EXPECT_EQ(done[44], 0x5A);
  EXPECT_FALSE(recorder.isOpen());
  EXPECT_TRUE(dialog.messages().empty());
}

TEST_F(WavTest, EmptyNameOrUncreatableFileIsReportedAndNothingIsWritten) {
  const struct {
    std::string name, message;
  } cases[] = {
      {"", "Tidewhisper: Please enter file name!"},
      {"/nonexistent-folder/x.wav", "Tidewhisper: Cannot create file!"},
  };
  for (const auto& c : cases) {
    HeadlessDialog box;
    WavRecorder rec(state, box);
    state.recordToFile = 1;
    box.setText(kFileNameEdit, c.name);
    rec.begin();
    EXPECT_EQ(box.messages(), std::vector<std::string>{c.message});
    EXPECT_FALSE(rec.isOpen());
    uint8_t byte = 1;
    // After a failed begin() a write is ignored and the byte count stays at 0.
    rec.write(&byte, 1);
    EXPECT_EQ(state.wavDataBytes.load(), 0u);
    rec.finish();  // nothing open: nothing happens
  }
}

TEST_F(WavTest, AppendsOnlyWhileTheOptionIsOn) {
  std::string path = ::testing::TempDir() + "wav_option.wav";
  state.recordToFile = 1;
  recorder.open(path);
  uint8_t bytes[8] = {};
  recorder.write(bytes, 8);
  // Switching the option off leaves the file open but drops what is written: 44 + 8 = 52 bytes at
  // the end.
  state.recordToFile = 0;
  recorder.write(bytes, 8);
  EXPECT_EQ(state.wavDataBytes.load(), 8u);
  recorder.finish();
  EXPECT_EQ(readAll(path).size(), 52u);
}

TEST_F(WavTest, ASecondRecordingWithTheSameNameReplacesTheFirst) {
  std::string path = ::testing::TempDir() + "wav_replace.wav";
  state.recordToFile = 1;
  uint8_t bytes[400] = {};
  recorder.open(path);
  recorder.write(bytes, 400);
  recorder.finish();
  // Opening again must both empty the file and restart the byte count; otherwise the old 444 bytes
  // would remain, or the data size would read 404.
  recorder.open(path);
  recorder.write(bytes, 4);
  recorder.finish();
  auto file = readAll(path);
  EXPECT_EQ(file.size(), 48u);
  EXPECT_EQ(u32(file, 40), 4u);
}

}  // namespace
}  // namespace tw
