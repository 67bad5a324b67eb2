// CaptureBuffer: the in-memory queue between a tab capture's uploads and the encoders that read them.
//
// The extension records a tab and uploads the recording in chunks (append); every encoder of the capture
// reads the bytes in upload order through its own CaptureReader. Positions count bytes since the buffer was
// made. The buffer
//   - holds at most kMaxCaptureHeldBytes of chunks and refuses a chunk that does not fit (nothing is dropped
//     to make room) or that is larger than kMaxCaptureChunkBytes;
//   - drops a chunk as soon as every open reader has read past its end; with no reader open it keeps all;
//   - keeps a copy of the first chunk ever appended (the container header) for its whole life: a reader that
//     starts after position 0 (data was dropped, or the buffer restarted) gets that header first, then the
//     oldest chunk held from its start, so a late encoder still gets a decodable stream;
//   - counts what the host reports as capture statistics (CaptureStats).
// restart() drops all data and ends every reader (an encoder restarted after a seek opens a new one); the
// upload positions, the header and the counters go on. close() ends the uploads: readers drain what is held
// and then get the end of data.
//
// Ownership: a CaptureBuffer must be owned by a std::shared_ptr (std::make_shared<CaptureBuffer>()); each
// reader keeps its buffer alive. newReader hands out a std::unique_ptr: the encoder that opened the reader
// owns it alone; destroying a reader that is still open closes it.
//
// Thread safety: every member function of CaptureBuffer and CaptureReader is thread-safe; one mutex per
// buffer guards the buffer and all its readers, and no input or output happens under it (reads copy into
// the caller's memory). Several threads may append, read, restart and take snapshots at once. A reader's
// close() may be called from another thread while a read() on it is blocked: the read then returns the end
// of data. Destroying a reader while another thread is inside one of its calls is not allowed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace marrowlight::proxy {

// The largest chunk one upload may append (8 MiB).
inline constexpr std::size_t kMaxCaptureChunkBytes = 8 * 1024 * 1024;
// The most bytes of chunks a buffer holds at once (64 MiB).
inline constexpr std::size_t kMaxCaptureHeldBytes = 64 * 1024 * 1024;
// Encoded bytes after which the renderer is receiving: the live stream holds back this much before it sends
// anything (the same amount as kInitialBufferBytes of transcode.hpp).
inline constexpr std::int64_t kCaptureOutputReadyBytes = 524288;
// The longest text kept as the last encoder failure.
inline constexpr std::size_t kMaxTranscoderErrorBytes = 500;

// The error codes of append.
inline constexpr std::string_view kCaptureChunkTooLarge = "CAPTURE_CHUNK_TOO_LARGE";
inline constexpr std::string_view kCaptureBufferFull = "CAPTURE_BUFFER_FULL";

// The statistics of a capture session, as the host's captureStatus reports them.
struct CaptureStats {
  std::int64_t UploadedBytes = 0;      // "uploadedBytes": bytes uploaded since the session began
  std::int64_t ReadBytes = 0;          // "readBytes": bytes fed to encoders, header copies included
  std::int64_t OutputBytes = 0;        // "outputBytes": encoded bytes produced for renderers
  int BufferedBytes = 0;               // "bufferedBytes": bytes held in the buffer now
  std::int64_t ReaderStarts = 0;       // "readerStarts": encoder inputs opened so far
  int ActiveReaders = 0;               // "activeReaders": encoder inputs open now
  std::int64_t TranscoderStarts = 0;   // "transcoderStarts": FFmpeg processes started
  int ActiveTranscoders = 0;           // "activeTranscoders": FFmpeg processes running
  std::int64_t TranscoderFailure = 0;  // "transcoderFailure": FFmpeg start failures and failed runs
  std::string LastTranscoderErr;       // "lastTranscoderError", omitted when empty: one line, <= 500 bytes
  bool ReceiverConnected = false;      // "receiverConnected": at least one encoder input is open
  bool OutputReady = false;            // "outputReady": at least kCaptureOutputReadyBytes were produced

  bool operator==(const CaptureStats&) const = default;
};
// The JSON object of the statistics, keys in field order.
util::Json toJson(const CaptureStats& stats);

// One line describing an encoder failure: `detail` (FFmpeg's error output) without surrounding white space,
// or, when that is empty, the text of `error` without surrounding white space; carriage returns and line
// feeds become spaces; cut to kMaxTranscoderErrorBytes bytes (a multi-byte character at the cut may be
// split).
std::string captureErrorMessage(const std::optional<util::Error>& error, std::string_view detail);

class CaptureReader;

class CaptureBuffer : public std::enable_shared_from_this<CaptureBuffer> {
 public:
  // An empty, open buffer. Own it through std::make_shared.
  CaptureBuffer() = default;
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;

  // Appends a private copy of `chunk` at the end of the upload stream and wakes the readers. An empty chunk
  // does nothing. Fails with kCaptureChunkTooLarge when the chunk is larger than kMaxCaptureChunkBytes,
  // with the plain error "io: read/write on closed pipe" after close(), and with kCaptureBufferFull when the
  // held bytes and the chunk together would exceed kMaxCaptureHeldBytes; a refused chunk changes nothing.
  util::Status append(std::string_view chunk);

  // A new reader positioned at the oldest chunk held (or at the end of the upload stream when none is
  // held), which first delivers the header when it starts after position 0.
  std::unique_ptr<CaptureReader> newReader();

  // A snapshot of the statistics.
  CaptureStats stats() const;

  // Counts `count` bytes of encoded output written towards a renderer.
  void recordOutput(std::int64_t count);

  // The encoder records. An encoder started: one more start and one more running.
  void recordTranscoderStart();
  // An encoder could not be started: one more failure, remembered with the text of `error`.
  void recordTranscoderStartFailure(const util::Error& error);
  // An encoder ended: one fewer running (never below 0). When it ended with `error` and the renderer had
  // not disconnected, one more failure, remembered with FFmpeg's error output `ffmpegOutput` (or the
  // error's text when that is empty).
  void recordTranscoderFinish(const std::optional<util::Error>& error, std::string_view ffmpegOutput,
                              bool receiverDisconnected);

  // Drops all held data and closes every open reader (their reads return the end of data). The upload
  // positions, the header and the counters are kept, and the buffer stays open.
  void restart();

  // No more data will come: append fails from now on, readers drain what is held and then end. Fails with
  // "capture buffer already closed" when called again; the buffer stays closed either way.
  util::Status close();

 private:
  friend class CaptureReader;

  struct captureChunk {
    std::int64_t start;  // upload position of the chunk's first byte
    std::string value;
  };

  // Drops the oldest chunks that every open reader has passed; nothing while no reader is open.
  // REQUIRES: mutex_ held.
  void dropConsumedLocked();
  // The oldest held chunk that ends after upload position `offset`, or chunks_.end().
  // REQUIRES: mutex_ held.
  std::deque<captureChunk>::const_iterator chunkAfterLocked(std::int64_t offset) const;

  mutable std::mutex mutex_;
  // Notified after every append, reader close, restart and close.
  std::condition_variable ready_;
  // Guarded by mutex_ (and so are the readers' fields).
  std::deque<captureChunk> chunks_;  // oldest first, contiguous
  std::string header_;
  std::int64_t size_ = 0;
  std::int64_t written_ = 0;
  std::int64_t readBytes_ = 0;
  std::int64_t outputBytes_ = 0;
  std::int64_t readerStarts_ = 0;
  std::int64_t transcoderStarts_ = 0;
  int activeTranscoders_ = 0;
  std::int64_t transcoderFailure_ = 0;
  std::string lastTranscoderErr_;
  bool closed_ = false;
  std::set<CaptureReader*> readers_;
};

// One encoder's input: the header when the reader starts after position 0, then the upload stream from the
// reader's starting point on, in order, without gaps or repeats.
class CaptureReader {
 public:
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;
  // Closes the reader when it is still open.
  ~CaptureReader();

  // Copies up to `size` bytes into `dest` and gives their count: undelivered header bytes first, then data
  // from at most one chunk. Blocks while nothing is available and the buffer is open. Once nothing more
  // will come (the buffer is closed and drained, or this reader was closed by its owner or by a restart)
  // it fails with an error of kind util::ErrorKind::kEndOfInput. A `size` of 0 gives 0 at once.
  //
  // Not a util::ByteReader: there a count of 0 marks the end of the stream, here the end is the error
  // above, so a caller tells an empty read from the end.
  util::Result<std::size_t> read(char* dest, std::size_t size);

  // Closes the reader: it leaves the buffer, which may then drop what only it still needed (unless it was
  // the last reader: then everything held waits for the next one), and a read blocked on it returns.
  // Fails with "capture reader already closed" when it was closed before, by its owner or by a restart.
  util::Status close();

 private:
  friend class CaptureBuffer;
  explicit CaptureReader(std::shared_ptr<CaptureBuffer> buffer) : buffer_(std::move(buffer)) {}

  // REQUIRES: buffer_->mutex_ held, and the reader open.
  void closeLocked();

  const std::shared_ptr<CaptureBuffer> buffer_;
  // Guarded by buffer_->mutex_.
  std::int64_t offset_ = 0;  // upload position of the next chunk byte to deliver
  std::string prefix_;       // the header, delivered before any chunk data; empty when not needed
  std::size_t prefixOffset_ = 0;
  bool closed_ = false;
};

}  // namespace marrowlight::proxy
