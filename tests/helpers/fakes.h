#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "link/connection_reader.h"
#include "wire/record_sink.h"

namespace tw::test {

// Keeps every record sent, as sent.
class RecordingSink : public RecordSink {
 public:
  void sendRecord(const void* data, size_t length) override {
    std::lock_guard<std::mutex> hold(lock_);
    const auto* bytes = static_cast<const uint8_t*>(data);
    records.emplace_back(bytes, bytes + length);
  }
  std::vector<std::vector<uint8_t>> records;

 private:
  std::mutex lock_;
};

// Serves bytes from memory as a connection would; reports kClosed once they run out.
class MemoryReader : public ConnectionReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ReadStatus readExact(uint8_t* buffer, size_t length) override {
    if (bytes_.size() - offset_ < length) {
      offset_ = bytes_.size();
      return ReadStatus::kClosed;
    }
    std::memcpy(buffer, bytes_.data() + offset_, length);
    offset_ += length;
    return ReadStatus::kOk;
  }
  size_t consumed() const { return offset_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t offset_ = 0;
};

}  // namespace tw::test
