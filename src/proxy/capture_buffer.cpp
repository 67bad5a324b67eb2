/*
 * Moves bytes from one stream of appended chunks to several independent readers that share a mutex
 * and a condition variable. append queues a chunk and wakes the readers; read copies from the
 * chunk at its own position, advances, and lets the buffer discard what all open readers have
 * passed. The set of open readers decides that discarding, so opening, closing and restarting edit
 * it under the lock. Functions ending in Locked expect the caller to hold the mutex, which is not
 * recursive.
 */
#include "proxy/capture_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "util/strings.hpp"

namespace marrowlight::proxy {

using util::Error;

util::Json toJson(const CaptureStats& s) {
  util::Json j = util::Json::object();
  j["uploadedBytes"] = s.UploadedBytes;
  j["readBytes"] = s.ReadBytes;
  j["outputBytes"] = s.OutputBytes;
  j["bufferedBytes"] = s.BufferedBytes;
  j["readerStarts"] = s.ReaderStarts;
  j["activeReaders"] = s.ActiveReaders;
  j["transcoderStarts"] = s.TranscoderStarts;
  j["activeTranscoders"] = s.ActiveTranscoders;
  j["transcoderFailure"] = s.TranscoderFailure;
  if (!s.LastTranscoderErr.empty()) j["lastTranscoderError"] = s.LastTranscoderErr;
  j["receiverConnected"] = s.ReceiverConnected;
  j["outputReady"] = s.OutputReady;
  return j;
}

std::string captureErrorMessage(const std::optional<Error>& error, std::string_view detail) {
  // Trimming comes before the cut, so leading blank lines do not use up the 500 bytes. A detail of
  // nothing but white space counts as empty and falls back to the error.
  std::string_view text = util::trimSpace(detail);
  if (text.empty() && error) text = util::trimSpace(error->text());
  std::string line(text.substr(0, kMaxTranscoderErrorBytes));
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return line;
}

util::Status CaptureBuffer::append(std::string_view chunk) {
  if (chunk.empty()) return {};
  if (chunk.size() > kMaxCaptureChunkBytes) {
    return util::fail(Error::app(std::string(kCaptureChunkTooLarge), "标签页视频数据块过大"));
  }
  std::lock_guard lock(mutex_);
  if (closed_) return util::fail("io: read/write on closed pipe");
  // Reaching the limit exactly is allowed: with 60 MiB held, a 4 MiB chunk fits and one byte more
  // is refused.
  if (size_ + static_cast<std::int64_t>(chunk.size()) > static_cast<std::int64_t>(kMaxCaptureHeldBytes)) {
    return util::fail(Error::app(std::string(kCaptureBufferFull), "标签页编码速度跟不上投屏速度"));
  }
  if (header_.empty()) header_.assign(chunk);
  // The start must be taken before written_ advances: chunks of 100 and 50 bytes get starts 0 and
  // 100 and leave written_ at 150.
  chunks_.push_back(captureChunk{written_, std::string(chunk)});
  written_ += static_cast<std::int64_t>(chunk.size());
  size_ += static_cast<std::int64_t>(chunk.size());
  ready_.notify_all();
  return {};
}

std::unique_ptr<CaptureReader> CaptureBuffer::newReader() {
  // Declared before the lock so that, if the insertion throws, the mutex is released first; the
  // reader's destructor can then lock it again without deadlock.
  std::unique_ptr<CaptureReader> reader(new CaptureReader(shared_from_this()));
  std::lock_guard lock(mutex_);
  reader->offset_ = chunks_.empty() ? written_ : chunks_.front().start;
  // A reader at position 0 gets the header as the first chunk, which is still held.
  if (reader->offset_ > 0) reader->prefix_ = header_;
  readers_.insert(reader.get());
  ++readerStarts_;
  return reader;
}

CaptureStats CaptureBuffer::stats() const {
  std::lock_guard lock(mutex_);
  CaptureStats s;
  s.UploadedBytes = written_;
  s.ReadBytes = readBytes_;
  s.OutputBytes = outputBytes_;
  s.BufferedBytes = static_cast<int>(size_);
  s.ReaderStarts = readerStarts_;
  s.ActiveReaders = static_cast<int>(readers_.size());
  s.TranscoderStarts = transcoderStarts_;
  s.ActiveTranscoders = activeTranscoders_;
  s.TranscoderFailure = transcoderFailure_;
  s.LastTranscoderErr = lastTranscoderErr_;
  s.ReceiverConnected = !readers_.empty();
  s.OutputReady = outputBytes_ >= kCaptureOutputReadyBytes;
  return s;
}

void CaptureBuffer::recordOutput(std::int64_t count) {
  std::lock_guard lock(mutex_);
  outputBytes_ += count;
}

void CaptureBuffer::recordTranscoderStart() {
  std::lock_guard lock(mutex_);
  ++transcoderStarts_;
  ++activeTranscoders_;
}

void CaptureBuffer::recordTranscoderStartFailure(const Error& error) {
  std::string message = captureErrorMessage(error, "");
  std::lock_guard lock(mutex_);
  ++transcoderFailure_;
  lastTranscoderErr_ = std::move(message);
}

void CaptureBuffer::recordTranscoderFinish(const std::optional<Error>& error, std::string_view ffmpegOutput,
                                           bool receiverDisconnected) {
  // An error after the renderer has gone does not count as a failure: only the running count
  // changes, and the previous failure text stays.
  const bool failed = error.has_value() && !receiverDisconnected;
  std::string message = failed ? captureErrorMessage(error, ffmpegOutput) : std::string();
  std::lock_guard lock(mutex_);
  if (activeTranscoders_ > 0) --activeTranscoders_;
  if (!failed) return;
  ++transcoderFailure_;
  lastTranscoderErr_ = std::move(message);
}

void CaptureBuffer::restart() {
  std::lock_guard lock(mutex_);
  // Sets the flags directly because closeLocked would erase from readers_ while this loop walks
  // it.
  for (CaptureReader* reader : readers_) reader->closed_ = true;
  readers_.clear();
  chunks_.clear();
  size_ = 0;
  ready_.notify_all();
}

util::Status CaptureBuffer::close() {
  bool wasClosed = false;
  {
    std::lock_guard lock(mutex_);
    wasClosed = std::exchange(closed_, true);
    ready_.notify_all();
  }
  if (wasClosed) return util::fail("capture buffer already closed");
  return {};
}

void CaptureBuffer::dropConsumedLocked() {
  // Without this return the limit would stay at written_ and everything held would be dropped.
  if (readers_.empty()) return;
  std::int64_t limit = written_;
  // The slowest reader sets the limit. With readers at 250 and 120 and chunks ending at 100, 200
  // and 300, the limit is 120: the first chunk goes and the second stays.
  for (const CaptureReader* reader : readers_) limit = std::min(limit, reader->offset_);
  while (!chunks_.empty()) {
    const captureChunk& oldest = chunks_.front();
    const auto length = static_cast<std::int64_t>(oldest.value.size());
    if (oldest.start + length > limit) break;
    size_ -= length;
    chunks_.pop_front();
  }
}

std::deque<CaptureBuffer::captureChunk>::const_iterator CaptureBuffer::chunkAfterLocked(
    std::int64_t offset) const {
  // The chunks are contiguous and ordered, so their ends rise: search for the first end above `offset`.
  return std::partition_point(chunks_.begin(), chunks_.end(), [offset](const captureChunk& c) {
    return c.start + static_cast<std::int64_t>(c.value.size()) <= offset;
  });
}

CaptureReader::~CaptureReader() {
  std::lock_guard lock(buffer_->mutex_);
  // The flag is read under the lock because a restart on another thread may just have set it and
  // emptied the set.
  if (!closed_) closeLocked();
}

util::Result<std::size_t> CaptureReader::read(char* dest, std::size_t size) {
  if (size == 0) return std::size_t{0};
  CaptureBuffer& b = *buffer_;
  std::unique_lock lock(b.mutex_);
  while (!closed_) {
    if (prefixOffset_ < prefix_.size()) {
      const std::size_t n = std::min(size, prefix_.size() - prefixOffset_);
      std::memcpy(dest, prefix_.data() + prefixOffset_, n);
      prefixOffset_ += n;
      b.readBytes_ += static_cast<std::int64_t>(n);
      return n;
    }
    auto chunk = b.chunkAfterLocked(offset_);
    if (chunk != b.chunks_.end()) {
      // Data before the chunk was dropped before this reader got to it: go on from what is held.
      offset_ = std::max(offset_, chunk->start);
      // With a chunk of 50 bytes starting at 100 and offset_ at 120, within is 20 and at most 30
      // bytes are copied, even if the caller asked for more.
      const auto within = static_cast<std::size_t>(offset_ - chunk->start);
      const std::size_t n = std::min(size, chunk->value.size() - within);
      std::memcpy(dest, chunk->value.data() + within, n);
      offset_ += static_cast<std::int64_t>(n);
      b.readBytes_ += static_cast<std::int64_t>(n);
      // Must follow the advance of offset_. It may free the chunk just copied, so the iterator
      // must not be used afterwards.
      b.dropConsumedLocked();
      return n;
    }
    // Tested only after the data, so a closed buffer is still drained. The wait releases the mutex
    // so that append can run, and the loop checks everything again after waking.
    if (b.closed_) break;
    b.ready_.wait(lock);
  }
  return util::fail(Error::ofKind(util::ErrorKind::kEndOfInput, "EOF"));
}

util::Status CaptureReader::close() {
  std::lock_guard lock(buffer_->mutex_);
  if (closed_) return util::fail("capture reader already closed");
  closeLocked();
  return {};
}

void CaptureReader::closeLocked() {
  closed_ = true;
  // Leaving the set first keeps this reader's old position from holding back the drop below.
  buffer_->readers_.erase(this);
  // With no reader left nothing is dropped: what is held waits for the next reader (a renderer that
  // reconnects).
  buffer_->dropConsumedLocked();
  buffer_->ready_.notify_all();
}

}  // namespace marrowlight::proxy
