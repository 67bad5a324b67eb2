/*
 * Gathers short reads into full buffers and implements both stream interfaces over strings.
 */
#include "util/io.hpp"

#include <algorithm>
#include <cstring>

namespace marrowlight::util {

Result<std::size_t> readFull(ByteReader& reader, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = reader.read(buffer + got, size - got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::size_t> StringReader::read(char* buffer, std::size_t size) {
  // Ten bytes with a maxChunk_ of 4 come out as 4, 4, 2 and then 0, the end.
  std::size_t n = std::min({size, data_.size() - pos_, maxChunk_});
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status StringWriter::write(std::string_view data) {
  if (data_.size() + data.size() > failAfter_) {
    // Keeps what still fits: limit 10 with 8 held takes 2 more. The comparison stops the unsigned
    // subtraction wrapping when the limit is already below the size.
    data_.append(data.substr(0, failAfter_ > data_.size() ? failAfter_ - data_.size() : 0));
    return fail("write |1: broken pipe");
  }
  data_.append(data);
  return {};
}

}  // namespace marrowlight::util
