// Byte streams: the minimal reader and writer interfaces the framer and other stream users work on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace marrowlight::util {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `size` bytes. 0 means the end of the stream. Retries interrupted reads itself.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data` or fails.
  virtual Status write(std::string_view data) = 0;
};

// Reads until `size` bytes are in `buffer` or the stream ends; gives the number of bytes read.
Result<std::size_t> readFull(ByteReader& reader, char* buffer, std::size_t size);

// In-memory streams, for tests and for building frames.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data, std::size_t maxChunk = SIZE_MAX)
      : data_(std::move(data)), maxChunk_(maxChunk) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t maxChunk_;
};

class StringWriter : public ByteWriter {
 public:
  Status write(std::string_view data) override;
  const std::string& data() const { return data_; }
  // Makes every write after `bytes` in total fail, to simulate a broken stream.
  void failAfter(std::size_t bytes) { failAfter_ = bytes; }

 private:
  std::string data_;
  std::size_t failAfter_ = SIZE_MAX;
};

}  // namespace marrowlight::util
