// The Core Audio layer's device-free parts: the wave formats as the audio engine lays them out,
// the rates and buffer durations asked for, the capture devices' lists, the packets' copy and the
// result names of the debug lines.
#include "platform/win32/wasapi_format.h"

#include <windows.h>
// After windows.h.
#include <audioclient.h>
#include <mmreg.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace tw {
namespace {

// The sub-format GUID of a wave tag, as the extensible form carries it.
GUID subFormat(uint32_t tag) {
  return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

std::vector<uint8_t> bytesOf(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

WAVEFORMATEX header(WORD tag, WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX format{};
  format.wFormatTag = tag;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = bits;
  format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

std::vector<uint8_t> extensible(WORD channels, DWORD rate, WORD bits, const GUID& sub) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format = header(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits);
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = bits;
  format.dwChannelMask = 3;
  format.SubFormat = sub;
  return bytesOf(&format, sizeof(format));
}

TEST(WasapiFormat, TheEnginesFormatsReadAsTheirHeaders) {
  WAVEFORMATEX pcm = header(WAVE_FORMAT_PCM, 2, 44100, 16);
  WAVEFORMATEX floats = header(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
  WAVEFORMATEX mp3 = header(0x55, 2, 44100, 0);
  WAVEFORMATEX silent = header(WAVE_FORMAT_PCM, 0, 44100, 16);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool known;
    uint16_t tag;
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
  };
  const Case cases[] = {
      {"PCM", bytesOf(&pcm, sizeof(pcm)), true, 1, 2, 44100, 16},
      {"float", bytesOf(&floats, sizeof(floats)), true, 3, 2, 48000, 32},
      {"the engine's usual mix format: extensible float",
       extensible(2, 48000, 32, subFormat(WAVE_FORMAT_IEEE_FLOAT)), true, 3, 2, 48000, 32},
      {"extensible PCM, six channels", extensible(6, 96000, 24, subFormat(WAVE_FORMAT_PCM)), true,
       1, 6, 96000, 24},
      {"extensible with a compressed sub-format", extensible(2, 48000, 16, subFormat(0x0092)),
       false, 0, 0, 0, 0},
      {"extensible with a sub-format of another family",
       extensible(2, 48000, 16, GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}), false, 0, 0, 0, 0},
      {"a compressed tag", bytesOf(&mp3, sizeof(mp3)), false, 0, 0, 0, 0},
      {"no channels", bytesOf(&silent, sizeof(silent)), false, 0, 0, 0, 0},
      {"a header cut short", bytesOf(&pcm, sizeof(pcm) - 1), false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    AudioFormat out;
    out.formatTag = 99;
    ASSERT_EQ(describeWaveFormat(c.bytes.data(), c.bytes.size(), out), c.known) << c.what;
    if (!c.known) {
      EXPECT_EQ(out.formatTag, 99) << c.what << ": left as it was";
      continue;
    }
    EXPECT_EQ(out.formatTag, c.tag) << c.what;
    EXPECT_EQ(out.channels, c.channels) << c.what;
    EXPECT_EQ(out.samplesPerSec, c.rate) << c.what;
    EXPECT_EQ(out.bitsPerSample, c.bits) << c.what;
    EXPECT_EQ(out.blockAlign, c.channels * c.bits / 8) << c.what;
  }
  // The extensible form's tail is needed to read its sub-format.
  auto cut = extensible(2, 48000, 32, subFormat(WAVE_FORMAT_IEEE_FLOAT));
  AudioFormat out;
  EXPECT_FALSE(describeWaveFormat(cut.data(), cut.size() - 1, out));
  EXPECT_FALSE(describeWaveFormat(nullptr, 40, out));
}

TEST(WasapiFormat, TheLinkFormatIsSixteenBitStereoPcm) {
  for (uint32_t rate : {44100u, 48000u, 96000u}) {
    AudioFormat format = pcmStereoFormat(rate);
    // As the engine takes it: the same bytes as the WAVEFORMATEX it describes.
    WAVEFORMATEX expected = header(WAVE_FORMAT_PCM, 2, rate, 16);
    EXPECT_EQ(format.formatTag, expected.wFormatTag);
    EXPECT_EQ(format.channels, expected.nChannels);
    EXPECT_EQ(format.samplesPerSec, expected.nSamplesPerSec);
    EXPECT_EQ(format.avgBytesPerSec, expected.nAvgBytesPerSec) << rate;
    EXPECT_EQ(format.blockAlign, expected.nBlockAlign);
    EXPECT_EQ(format.bitsPerSample, expected.wBitsPerSample);
    EXPECT_EQ(format.cbSize, 0);
  }
}

TEST(WasapiFormat, DevicesAreRecordedAtTheirOwnRateWhereItIsOne) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {48000, 48000}, {44100, 44100}, {96000, 96000},  {8000, 8000},        {384000, 384000},
      {0, 44100},     {7999, 44100},  {384001, 44100}, {0xFFFFFFFF, 44100},
  };
  for (const auto& [mix, recorded] : cases) {
    AudioFormat format;
    format.samplesPerSec = mix;
    EXPECT_EQ(deviceRate(format), recorded) << mix;
  }
}

TEST(WasapiFormat, BufferDurationsInHundredNanosecondUnits) {
  EXPECT_EQ(bufferDuration(40, 30), 400000);
  EXPECT_EQ(bufferDuration(0, 30), 300000);
  EXPECT_EQ(bufferDuration(371, 30), 3710000);
  EXPECT_EQ(bufferDuration(4000000, 30), 40000000000);  // no overflow of 32 bits
}

TEST(WasapiFormat, AnEndpointWithoutInputsIsItsOwnOnePin) {
  auto none = inputPins({}, "Microphone", 16);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].name, "");
  EXPECT_EQ(none[0].description, "Microphone");

  std::vector<AudioPortInfo> offered = {{"3", "Line In"}, {"1", "Microphone"}, {"7", "CD"}};
  auto kept = inputPins(offered, "Realtek", 16);
  ASSERT_EQ(kept.size(), 3u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].name, offered[i].name) << "in the endpoint's order";
    EXPECT_EQ(kept[i].description, offered[i].description);
  }

  std::vector<AudioPortInfo> many(17, {"0", "x"});
  EXPECT_EQ(inputPins(many, "y", 16).size(), 16u);
}

TEST(WasapiFormat, TheDefaultCaptureEndpointLeadsTheList) {
  auto names = [](const std::vector<AudioSourceInfo>& sources) {
    std::vector<std::string> out;
    for (const auto& source : sources) out.push_back(source.name);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::string defaultId;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"in the middle", {"a", "b", "c", "d"}, "c", {"c", "a", "b", "d"}},
      {"last", {"a", "b", "c"}, "c", {"c", "a", "b"}},
      {"first already", {"a", "b", "c"}, "a", {"a", "b", "c"}},
      {"not listed", {"a", "b"}, "z", {"a", "b"}},
      {"none set", {"a", "b"}, "", {"a", "b"}},
      {"no endpoints", {}, "a", {}},
  };
  for (const auto& c : cases) {
    std::vector<AudioSourceInfo> sources;
    for (const auto& id : c.ids) sources.push_back({id, "name of " + id, {}});
    putDefaultFirst(sources, c.defaultId);
    EXPECT_EQ(names(sources), c.expected) << c.what;
    for (const auto& source : sources) EXPECT_EQ(source.description, "name of " + source.name);
  }
}

TEST(WasapiFormat, SilentPacketsAreZerosAndTheRestIsCopied) {
  const std::array<uint8_t, 8> data = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::array<uint8_t, 8> zeros{};
  struct Case {
    const char* what;
    const uint8_t* data;
    uint32_t flags;
    const std::array<uint8_t, 8>& expected;
  };
  const Case cases[] = {
      {"data", data.data(), 0, data},
      {"a discontinuity still holds data", data.data(), AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY,
       data},
      {"flagged silent: its data is not read", data.data(), AUDCLNT_BUFFERFLAGS_SILENT, zeros},
      {"silent and discontinuous", data.data(),
       AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, zeros},
      {"no data", nullptr, 0, zeros},
  };
  EXPECT_EQ(kPacketSilent, static_cast<uint32_t>(AUDCLNT_BUFFERFLAGS_SILENT));
  for (const auto& c : cases) {
    std::array<uint8_t, 8> out;
    out.fill(0xEE);
    copyPacket(out.data(), c.data, out.size(), c.flags);
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

TEST(WasapiFormat, ResultsAreNamedInTheDebugLines) {
  const std::pair<HRESULT, const char*> cases[] = {
      {AUDCLNT_E_WRONG_ENDPOINT_TYPE, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
      {AUDCLNT_E_DEVICE_INVALIDATED, "AUDCLNT_E_DEVICE_INVALIDATED"},
      {AUDCLNT_E_UNSUPPORTED_FORMAT, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
      {AUDCLNT_E_DEVICE_IN_USE, "AUDCLNT_E_DEVICE_IN_USE"},
      {AUDCLNT_E_SERVICE_NOT_RUNNING, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
      {AUDCLNT_E_EVENTHANDLE_NOT_SET, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},
      {AUDCLNT_E_ENDPOINT_CREATE_FAILED, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
      {AUDCLNT_E_BUFFER_SIZE_ERROR, "AUDCLNT_E_BUFFER_SIZE_ERROR"},
      {AUDCLNT_E_RESOURCES_INVALIDATED, "AUDCLNT_E_RESOURCES_INVALIDATED"},
      {AUDCLNT_E_NOT_INITIALIZED, "AUDCLNT_E_NOT_INITIALIZED"},
      {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "E_NOTFOUND"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_NOTIMPL, "E_NOTIMPL"},
      {static_cast<HRESULT>(0x80041234), "0x80041234"},
      {S_OK, "0x00000000"},
  };
  for (const auto& [result, name] : cases)
    EXPECT_EQ(audioResultText(static_cast<int32_t>(result)), name);
}

}  // namespace
}  // namespace tw
