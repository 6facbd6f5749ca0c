#include "capture/wav_recorder.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace tw {
namespace {

constexpr std::string_view kExtension = ".wav";

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

WavRecorder::~WavRecorder() {
  // The program's close finishes a recording that no Stop has finished, so that its header
  // states what the file holds. The capture paths have stopped writing by now.
  finish();
}

void WavRecorder::makeHeader(uint8_t (&header)[kHeaderBytes], uint32_t riffBytes,
                             uint32_t dataBytes) {
  std::memcpy(header + 0, "RIFF", 4);
  put32(header + 4, riffBytes);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  put32(header + 16, 16);
  put16(header + 20, 1);  // PCM
  put16(header + 22, 2);
  put32(header + 24, 44100);
  put32(header + 28, 44100 * 4);
  put16(header + 32, 4);
  put16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, dataBytes);
}

bool WavRecorder::applyFileNameRule() {
  auto& path = state_.wavPath;
  std::string text = dialog_.text(kFileNameEdit);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool hasExtension =
      lower.size() >= kExtension.size() &&
      lower.compare(lower.size() - kExtension.size(), kExtension.size(), kExtension) == 0;
  size_t needed = text.empty() || hasExtension ? text.size() : text.size() + kExtension.size();
  // A name that does not fit the field with its extension is refused whole: cutting it could
  // name a file in another folder, or another file.
  if (needed > path.size() - 1) {
    path[0] = '\0';
    dialog_.messageBox("The file name is too long!\n");
    return false;
  }
  std::memcpy(path.data(), text.data(), text.size());
  path[text.size()] = '\0';
  if (text.empty() || hasExtension) return true;
  std::memcpy(path.data() + text.size(), kExtension.data(), kExtension.size());
  path[needed] = '\0';
  dialog_.setText(kFileNameEdit, path.data());
  return true;
}

void WavRecorder::begin() {
  // A refused name has been reported; like an uncreatable file, capture runs without a file.
  if (!applyFileNameRule()) {
    if (FILE* old = file_.exchange(nullptr)) std::fclose(old);
    state_.wavDataBytes = 0;
    return;
  }
  open(state_.wavPath.data());
}

void WavRecorder::open(const std::string& path) {
  // An unfinished earlier file is closed as it is: its header stays provisional.
  if (FILE* old = file_.exchange(nullptr)) std::fclose(old);
  state_.wavDataBytes = 0;
  if (path.empty()) {
    dialog_.messageBox("Please enter file name!\n");
    return;
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    dialog_.messageBox("Cannot create file!\n");
    return;
  }
  uint8_t header[kHeaderBytes];
  makeHeader(header, 0, 0);  // sizes unknown until finish()
  std::fwrite(header, 1, sizeof(header), file);
  file_ = file;
}

void WavRecorder::write(const uint8_t* data, uint32_t length) {
  FILE* file = file_.load();
  if (state_.recordToFile.load() != 1 || file == nullptr) return;
  std::fwrite(data, 1, length, file);
  state_.wavDataBytes += length;
}

void WavRecorder::finish() {
  FILE* file = file_.exchange(nullptr);
  if (file == nullptr) return;
  uint8_t header[kHeaderBytes];
  uint32_t dataBytes = state_.wavDataBytes.load();
  makeHeader(header, dataBytes + 36, dataBytes);
  std::fseek(file, 0, SEEK_SET);
  std::fwrite(header, 1, sizeof(header), file);
  std::fclose(file);
}

}  // namespace tw
