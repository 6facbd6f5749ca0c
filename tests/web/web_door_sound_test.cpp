// The web door's sound, through a real door on loopback and a real WebSocket client that pairs as
// the page does: the format comes before the sound, the capture's output arrives in sequence, a
// capture at another rate is announced before its first message, and Listen off stops it.
#include <functional>
#include <memory>

#include "web/web_door_fixture.h"

namespace tw {
namespace {

using test::spinUntil;

class WebDoorSoundTest : public test::DoorTest {
 protected:
  ~WebDoorSoundTest() override { page_.reset(); }

  void pair() {
    ASSERT_TRUE(door_->setOpen(true));
    page_ = std::make_unique<test::TestPage>();
    ASSERT_NO_FATAL_FAILURE(page_->pair(*door_));
  }

  void listen(bool on) {
    page_->socket.sendTextMessage(on ? R"({"t":"listen","on":true})"
                                     : R"({"t":"listen","on":false})");
    ASSERT_TRUE(spinUntil([&] { return state_.pcmListeners.load() == (on ? 1u : 0u); }));
  }

  // The capture thread's side: `frames` sample frames whose bytes count up from `first`.
  std::vector<uint8_t> capture(uint32_t frames, uint8_t first) {
    std::vector<uint8_t> pcm(frames * 4);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(first + i);
    handToListener(state_, pcm.data(), frames);
    return pcm;
  }

  std::vector<uint8_t> heardSince(size_t sound) const {
    std::vector<uint8_t> pcm;
    for (size_t i = sound; i < page_->sounds.size(); ++i)
      pcm.insert(pcm.end(), page_->sounds[i].pcm.begin(), page_->sounds[i].pcm.end());
    return pcm;
  }

  std::unique_ptr<test::TestPage> page_;
};

TEST_F(WebDoorSoundTest, TheFormatComesFirstAndTheSoundFollowsTheCaptureAtItsRate) {
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(listen(true));
  ASSERT_TRUE(spinUntil([&] { return !page_->texts.empty(); }));
  ASSERT_EQ(page_->order.front(), "text:sound");
  EXPECT_EQ(page_->texts[0].value("rate").toInt(), 44100) << "no capture yet: the loopback's rate";
  EXPECT_EQ(page_->texts[0].value("channels").toInt(), 2);
  EXPECT_EQ(page_->texts[0].value("bits").toInt(), 16);

  // The loopback's sound, in order and whole.
  state_.streamSampleRate = 44100;
  std::vector<uint8_t> sent = capture(441, 0);
  std::vector<uint8_t> more = capture(441, 7);
  sent.insert(sent.end(), more.begin(), more.end());
  ASSERT_TRUE(spinUntil([&] { return heardSince(0).size() >= sent.size(); }));
  EXPECT_EQ(heardSince(0), sent);
  for (size_t i = 1; i < page_->sounds.size(); ++i)
    EXPECT_EQ(page_->sounds[i].sequence, page_->sounds[i - 1].sequence + 1);

  // A capture device at 48000 Hz: the page hears of the rate before that sound.
  const size_t soundsBefore = page_->sounds.size();
  const size_t orderBefore = page_->order.size();
  state_.streamSampleRate = 48000;
  sent = capture(480, 3);
  ASSERT_TRUE(spinUntil([&] { return heardSince(soundsBefore).size() >= sent.size(); }));
  EXPECT_EQ(heardSince(soundsBefore), sent);
  ASSERT_GT(page_->order.size(), orderBefore);
  EXPECT_EQ(page_->order[orderBefore], "text:sound");
  EXPECT_EQ(page_->texts.back().value("rate").toInt(), 48000);

  // Listen off: nothing more, and the capture's output is no longer taken.
  ASSERT_NO_FATAL_FAILURE(listen(false));
  const size_t soundsAtOff = page_->sounds.size();
  capture(441, 1);
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(page_->sounds.size(), soundsAtOff);
}

TEST_F(WebDoorSoundTest, APageThatListensLaterIsToldTheRateOfTheCaptureNow) {
  state_.streamSampleRate = 32000;
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(listen(true));
  ASSERT_TRUE(spinUntil([&] { return !page_->texts.empty(); }));
  EXPECT_EQ(page_->texts[0].value("t").toString(), QStringLiteral("sound"));
  EXPECT_EQ(page_->texts[0].value("rate").toInt(), 32000);
}

}  // namespace
}  // namespace tw
