// The capture buffer: limits, readers joining early and late, restarts, closing, statistics, and a run of
// uploads, readers, restarts and a close all at once.
#include "proxy/capture_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace marrowlight::proxy {
namespace {

using namespace std::chrono_literals;
using util::Error;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kEnd = "<end>";

// One read of at most `size` bytes: the bytes, kEnd at the end of data, or "<error: text>".
std::string readOnce(CaptureReader& reader, std::size_t size = 64 * 1024) {
  std::string out(size, '\0');
  auto n = reader.read(out.data(), size);
  if (!n) return n.error().is(util::ErrorKind::kEndOfInput) ? kEnd : "<error: " + n.error().text() + ">";
  out.resize(*n);
  return out;
}

// Everything up to the end of data.
std::string drain(CaptureReader& reader) {
  std::string all;
  for (std::string got = readOnce(reader); got != kEnd; got = readOnce(reader)) {
    if (got.starts_with("<error")) return all + got;
    all += got;
  }
  return all;
}

// "" for success, else "CODE: message" or the plain message.
std::string outcome(const util::Status& status) {
  if (status) return "";
  const Error& e = status.error();
  return e.isApp() ? e.code() + ": " + e.message() : e.message();
}

TEST(CaptureBuffer, AppendLimits) {
  const std::string big(kMaxCaptureChunkBytes + 1, 'v');
  const std::string tooLarge = "CAPTURE_CHUNK_TOO_LARGE: 标签页视频数据块过大";
  const std::string full = "CAPTURE_BUFFER_FULL: 标签页编码速度跟不上投屏速度";
  const std::string closedPipe = "io: read/write on closed pipe";
  struct Case {
    const char* name;
    std::vector<std::size_t> held;                             // appended first
    bool closed;                                               // then closed or not
    std::vector<std::pair<std::size_t, std::string>> appends;  // chunk size, outcome()
  };
  const Case cases[] = {
      {"empty chunk adds nothing", {}, false, {{0, ""}}},
      {"empty chunk after close still succeeds", {}, true, {{0, ""}}},
      {"8 MiB exactly, then one byte more", {}, false, {{8 * kMiB, ""}, {8 * kMiB + 1, tooLarge}}},
      {"chunk size is checked before the closed state", {}, true, {{8 * kMiB + 1, tooLarge}}},
      {"append after close", {5}, true, {{1, closedPipe}}},
      {"no reader: 60 MiB held, 8 MiB refused, 4 MiB fills exactly 64 MiB, then nothing fits",
       {8 * kMiB, 8 * kMiB, 8 * kMiB, 8 * kMiB, 8 * kMiB, 8 * kMiB, 8 * kMiB, 4 * kMiB},
       false,
       {{8 * kMiB, full}, {4 * kMiB, ""}, {1, full}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = std::make_shared<CaptureBuffer>();
    std::int64_t held = 0;
    for (std::size_t n : c.held) {
      ASSERT_TRUE(buffer->append(std::string_view(big).substr(0, n)));
      held += static_cast<std::int64_t>(n);
    }
    if (c.closed) {
      ASSERT_TRUE(buffer->close());
    }
    for (const auto& [size, want] : c.appends) {
      SCOPED_TRACE(size);
      EXPECT_EQ(outcome(buffer->append(std::string_view(big).substr(0, size))), want);
      if (want.empty()) held += static_cast<std::int64_t>(size);
      const CaptureStats s = buffer->stats();
      EXPECT_EQ(s.UploadedBytes, held);
      EXPECT_EQ(s.BufferedBytes, held);
    }
  }
}

TEST(CaptureBuffer, KeepsItsOwnCopyOfEveryChunk) {
  auto buffer = std::make_shared<CaptureBuffer>();
  std::string upload = "HEAD";
  ASSERT_TRUE(buffer->append(upload));
  upload = "next";
  ASSERT_TRUE(buffer->append(upload));
  upload.assign("XXXX");
  ASSERT_TRUE(buffer->close());  // readers drain what is held, and end instead of waiting
  auto reader = buffer->newReader();
  EXPECT_EQ(readOnce(*reader), "HEAD");
  // A later reader gets the header from the buffer's own copy.
  auto late = buffer->newReader();
  EXPECT_EQ(readOnce(*late), "HEAD");
  EXPECT_EQ(readOnce(*late), "next");
}

TEST(CaptureReader, ReadsStayWithinOneChunk) {
  auto buffer = std::make_shared<CaptureBuffer>();
  std::string chunk(100 * 1024, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + i / 256);
  ASSERT_TRUE(buffer->append(chunk));
  ASSERT_TRUE(buffer->append("tail"));
  ASSERT_TRUE(buffer->close());  // the reader drains what is held, and ends instead of waiting
  auto reader = buffer->newReader();
  EXPECT_EQ(readOnce(*reader, 1024), chunk.substr(0, 1024));
  EXPECT_EQ(readOnce(*reader, 1024), chunk.substr(1024, 1024));
  // A large destination still gets the rest of this chunk only.
  EXPECT_EQ(readOnce(*reader, 1024 * 1024), chunk.substr(2048));
  EXPECT_EQ(readOnce(*reader, 1024 * 1024), "tail");
  EXPECT_EQ(buffer->stats().ReadBytes, static_cast<std::int64_t>(chunk.size() + 4));
}

TEST(CaptureReader, EmptyDestinationNeverBlocksOrEnds) {
  auto buffer = std::make_shared<CaptureBuffer>();
  auto reader = buffer->newReader();
  char byte = 0;
  // The buffer is open and empty: a read with room would block here.
  auto n = reader->read(&byte, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(reader->close());
  n = reader->read(&byte, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(CaptureReader, ClosingTwiceAndReadingAfterClose) {
  auto buffer = std::make_shared<CaptureBuffer>();
  ASSERT_TRUE(buffer->append("data"));
  auto reader = buffer->newReader();
  EXPECT_EQ(outcome(reader->close()), "");
  EXPECT_EQ(outcome(reader->close()), "capture reader already closed");
  EXPECT_EQ(readOnce(*reader), kEnd);
  EXPECT_EQ(buffer->stats().ActiveReaders, 0);
}

TEST(CaptureBuffer, ClosingTwice) {
  auto buffer = std::make_shared<CaptureBuffer>();
  EXPECT_EQ(outcome(buffer->close()), "");
  EXPECT_EQ(outcome(buffer->close()), "capture buffer already closed");
  EXPECT_EQ(outcome(buffer->append("x")), "io: read/write on closed pipe");
}

// A buffer with readers, driven step by step.
struct Scene {
  std::shared_ptr<CaptureBuffer> buffer = std::make_shared<CaptureBuffer>();
  std::vector<std::unique_ptr<CaptureReader>> readers;

  void append(std::initializer_list<std::string_view> chunks) {
    for (auto chunk : chunks) ASSERT_TRUE(buffer->append(chunk));
  }
  void open(int count = 1) {
    for (int i = 0; i < count; ++i) readers.push_back(buffer->newReader());
  }
  // One read by reader `i`, checked against `want`. The reads of a scene follow its uploads, so the buffer
  // is closed first: a read that finds nothing then ends instead of waiting for good.
  void take(std::size_t i, std::string_view want) {
    if (!closed) {
      ASSERT_TRUE(buffer->close());
      closed = true;
    }
    EXPECT_EQ(readOnce(*readers[i], want.size()), want);
  }
  bool closed = false;
};

TEST(CaptureReader, WhatAReaderJoiningNowGets) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> steps;
    std::string want;       // everything the new reader reads once the buffer is closed
    std::int64_t buffered;  // held before it joined
  };
  const Case cases[] = {
      {"nothing uploaded", [](Scene&) {}, "", 0},
      {"a reader at position 0 replays everything, no prefix",
       [](Scene& s) {
         s.append({"HEAD", "abc"});
       },
       "HEADabc", 7},
      {"after the header chunk was dropped: header, then the oldest chunk held",
       [](Scene& s) {
         s.append({"HEAD", "abc", "def"});
         s.open();
         s.take(0, "HEAD");
         s.take(0, "abc");
       },
       "HEADdef", 3},
      {"a partly read chunk is replayed from its start",
       [](Scene& s) {
         s.append({"HEAD", "abcdef"});
         s.open();
         s.take(0, "HEAD");
         s.take(0, "ab");
       },
       "HEADabcdef", 6},
      {"two readers: a chunk stays while the slower is inside it",
       [](Scene& s) {
         s.append({"HEAD", "abc", "def"});
         s.open(2);
         for (auto want : {"HEAD", "abc", "def"}) s.take(0, want);
         s.take(1, "HEAD");
         s.take(1, "ab");
       },
       "HEADabcdef", 6},
      {"two readers: a chunk goes once the slower has read past its end",
       [](Scene& s) {
         s.append({"HEAD", "abc", "def"});
         s.open(2);
         for (auto want : {"HEAD", "abc", "def"}) s.take(0, want);
         s.take(1, "HEAD");
         s.take(1, "abc");
       },
       "HEADdef", 3},
      {"closing one of two readers drops what the other passed",
       [](Scene& s) {
         s.append({"HEAD", "abc"});
         s.open(2);
         s.take(0, "HEAD");
         s.take(0, "abc");
         ASSERT_TRUE(s.readers[1]->close());
       },
       "HEAD", 0},
      {"closing the last reader keeps everything held",
       [](Scene& s) {
         s.append({"HEAD", "abc"});
         s.open();
         s.take(0, "HEAD");
         s.take(0, "a");
         ASSERT_TRUE(s.readers[0]->close());
       },
       "HEADabc", 3},
      {"destroying a reader closes it",
       [](Scene& s) {
         s.append({"HEAD", "abc"});
         s.open(2);
         s.take(0, "HEAD");
         s.take(0, "abc");
         s.readers.pop_back();
       },
       "HEAD", 0},
      {"restart drops the data; the next chunk continues the positions",
       [](Scene& s) {
         s.append({"HEAD", "abc"});
         s.buffer->restart();
         s.append({"xyz"});
       },
       "HEADxyz", 3},
      {"restart without later data leaves the header alone",
       [](Scene& s) {
         s.append({"HEAD", "abc"});
         s.open();
         s.buffer->restart();
       },
       "HEAD", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.steps(scene);
    const std::int64_t uploaded = scene.buffer->stats().UploadedBytes;
    EXPECT_EQ(scene.buffer->stats().BufferedBytes, c.buffered);
    auto late = scene.buffer->newReader();
    if (!scene.closed) {
      ASSERT_TRUE(scene.buffer->close());
    }
    EXPECT_EQ(drain(*late), c.want);
    EXPECT_EQ(readOnce(*late), kEnd);
    // Nothing (a restart included) rewinds the upload positions.
    EXPECT_EQ(scene.buffer->stats().UploadedBytes, uploaded);
  }
}

TEST(CaptureReader, RestartEndsOpenReaders) {
  Scene scene;
  scene.append({"HEAD", "abc"});
  scene.open(2);
  EXPECT_EQ(readOnce(*scene.readers[0], 4), "HEAD");
  scene.buffer->restart();
  const CaptureStats s = scene.buffer->stats();
  EXPECT_EQ(s.ActiveReaders, 0);
  EXPECT_EQ(s.ReaderStarts, 2);
  EXPECT_EQ(s.UploadedBytes, 7);
  // The buffer stays open, but the readers get none of the new data.
  EXPECT_TRUE(scene.buffer->append("more"));
  ASSERT_TRUE(scene.buffer->close());
  for (auto& reader : scene.readers) {
    EXPECT_EQ(readOnce(*reader), kEnd);
    EXPECT_EQ(outcome(reader->close()), "capture reader already closed");
  }
}

TEST(CaptureReader, BlockedReadWakesUp) {
  struct Case {
    const char* name;
    std::function<void(CaptureBuffer&, CaptureReader&)> action;
    std::string want;        // what the blocked read returns
    std::string closeAfter;  // outcome of closing the reader afterwards
  };
  const Case cases[] = {
      {"a chunk arrives", [](CaptureBuffer& b, CaptureReader&) { ASSERT_TRUE(b.append("x")); }, "x", ""},
      {"the buffer restarts", [](CaptureBuffer& b, CaptureReader&) { b.restart(); }, kEnd,
       "capture reader already closed"},
      {"the buffer closes", [](CaptureBuffer& b, CaptureReader&) { ASSERT_TRUE(b.close()); }, kEnd, ""},
      {"another thread closes the reader", [](CaptureBuffer&, CaptureReader& r) { ASSERT_TRUE(r.close()); },
       kEnd, "capture reader already closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = std::make_shared<CaptureBuffer>();
    auto reader = buffer->newReader();
    std::atomic<bool> returned{false};
    std::string got;
    std::jthread blocked([&] {
      got = readOnce(*reader);
      returned = true;
    });
    // Nothing can end the read before the action; the pause only makes it likely that the read waits.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());
    c.action(*buffer, *reader);
    // A read that stays blocked is a fault too: after a generous while, report it and free the thread.
    for (int i = 0; i < 1000 && !returned.load(); ++i) std::this_thread::sleep_for(10ms);
    if (!returned.load()) {
      ADD_FAILURE() << "the read still waits";
      (void)buffer->close();
      (void)reader->close();
    }
    blocked.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(outcome(reader->close()), c.closeAfter);
  }
}

TEST(CaptureStats, SnapshotAndJson) {
  Scene scene;
  EXPECT_EQ(util::dumpJson(toJson(scene.buffer->stats())),
            R"({"uploadedBytes":0,"readBytes":0,"outputBytes":0,"bufferedBytes":0,"readerStarts":0,)"
            R"("activeReaders":0,"transcoderStarts":0,"activeTranscoders":0,"transcoderFailure":0,)"
            R"("receiverConnected":false,"outputReady":false})");

  scene.append({"HEAD", "abc"});
  scene.open();
  scene.take(0, "HEAD");  // drops the header chunk
  scene.open();
  scene.take(1, "HEAD");  // the header copy counts as read too
  scene.buffer->recordOutput(1000);
  scene.buffer->recordTranscoderStart();
  scene.buffer->recordTranscoderStart();
  scene.buffer->recordTranscoderFinish(Error("exit status 1"), "bad input\n", false);

  CaptureStats want;
  want.UploadedBytes = 7;
  want.ReadBytes = 8;
  want.OutputBytes = 1000;
  want.BufferedBytes = 3;
  want.ReaderStarts = 2;
  want.ActiveReaders = 2;
  want.TranscoderStarts = 2;
  want.ActiveTranscoders = 1;
  want.TranscoderFailure = 1;
  want.LastTranscoderErr = "bad input";
  want.ReceiverConnected = true;
  EXPECT_EQ(scene.buffer->stats(), want);
  EXPECT_EQ(util::dumpJson(toJson(want)),
            R"({"uploadedBytes":7,"readBytes":8,"outputBytes":1000,"bufferedBytes":3,"readerStarts":2,)"
            R"("activeReaders":2,"transcoderStarts":2,"activeTranscoders":1,"transcoderFailure":1,)"
            R"("lastTranscoderError":"bad input","receiverConnected":true,"outputReady":false})");
}

TEST(CaptureStats, OutputReadyAtTheLiveHoldBack) {
  const struct {
    std::vector<std::int64_t> outputs;
    bool ready;
  } cases[] = {{{}, false}, {{524287}, false}, {{524288}, true}, {{524287, 1}, true}, {{100, 1000000}, true}};
  for (const auto& c : cases) {
    auto buffer = std::make_shared<CaptureBuffer>();
    std::int64_t total = 0;
    for (std::int64_t n : c.outputs) {
      buffer->recordOutput(n);
      total += n;
    }
    SCOPED_TRACE(total);
    EXPECT_EQ(buffer->stats().OutputBytes, total);
    EXPECT_EQ(buffer->stats().OutputReady, c.ready);
  }
}

TEST(CaptureStats, TranscoderRecords) {
  struct Case {
    const char* name;
    std::function<void(CaptureBuffer&)> steps;
    std::int64_t starts;
    int active;
    std::int64_t failures;
    std::string last;
  };
  const Case cases[] = {
      {"started", [](CaptureBuffer& b) { b.recordTranscoderStart(); }, 1, 1, 0, ""},
      {"started and ended cleanly, its warnings ignored",
       [](CaptureBuffer& b) {
         b.recordTranscoderStart();
         b.recordTranscoderFinish(std::nullopt, "some warning", false);
       },
       1, 0, 0, ""},
      {"failed run: FFmpeg's error output on one line",
       [](CaptureBuffer& b) {
         b.recordTranscoderStart();
         b.recordTranscoderFinish(Error("exit status 1"), "  pipe:0: Invalid data\r\nConversion failed!\n",
                                  false);
       },
       1, 0, 1, "pipe:0: Invalid data  Conversion failed!"},
      {"failed run without error output: the error's text, never below 0 running",
       [](CaptureBuffer& b) { b.recordTranscoderFinish(Error(" exit status 1\n"), " \n", false); }, 0, 0, 1,
       "exit status 1"},
      {"renderer disconnected: no failure",
       [](CaptureBuffer& b) {
         b.recordTranscoderStart();
         b.recordTranscoderFinish(Error("write: broken pipe"), "error", true);
       },
       1, 0, 0, ""},
      {"start failure",
       [](CaptureBuffer& b) { b.recordTranscoderStartFailure(Error("exec: ffmpeg: not found")); }, 0, 0, 1,
       "exec: ffmpeg: not found"},
      {"the last failure is kept",
       [](CaptureBuffer& b) {
         b.recordTranscoderStartFailure(Error("first"));
         b.recordTranscoderStart();
         b.recordTranscoderStart();
         b.recordTranscoderFinish(Error("second"), "", false);
       },
       2, 1, 2, "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = std::make_shared<CaptureBuffer>();
    c.steps(*buffer);
    const CaptureStats s = buffer->stats();
    EXPECT_EQ(s.TranscoderStarts, c.starts);
    EXPECT_EQ(s.ActiveTranscoders, c.active);
    EXPECT_EQ(s.TranscoderFailure, c.failures);
    EXPECT_EQ(s.LastTranscoderErr, c.last);
  }
}

TEST(CaptureStats, ErrorMessage) {
  const std::string x500(500, 'x');
  const struct {
    std::optional<Error> error;
    std::string detail;
    std::string want;
  } cases[] = {
      {Error("exit status 1"), "  detail\n", "detail"},
      {Error("  exit status 1\r\n"), "", "exit status 1"},
      {Error("exit status 1"), " \t\n", "exit status 1"},
      {std::nullopt, "", ""},
      {std::nullopt, "one\rtwo\nthree\r\nfour", "one two three  four"},
      {std::nullopt, std::string(600, 'x'), x500},
      {std::nullopt, "   " + x500 + "yyy", x500},
      // The cut is by bytes: a two-byte character at byte 500 keeps only its first byte.
      {std::nullopt, std::string(499, 'x') + "é", std::string(499, 'x') + "\xC3"},
      {Error(std::string(501, 'e')), "", std::string(500, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(captureErrorMessage(c.error, c.detail), c.want);
  }
}

// Stress: one uploader, readers that close and reopen, repeated restarts, snapshots and a close, all at
// once. Every uploaded byte tells its own position (the byte at position p is byte p % 8 of a word made
// from p / 8), so each reader can check its whole stream: the header first, then from a chunk start on,
// every byte in order, no gaps, no repeats, and no read that crosses a chunk boundary.
namespace stress {

constexpr std::int64_t kHeader = 1000;  // the first chunk
constexpr std::int64_t kChunk = 3000;   // every later chunk; both multiples of 8 so chunks start on a word
constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15u;

char uploadByte(std::int64_t p) {
  const std::uint64_t word = static_cast<std::uint64_t>(p / 8) ^ kMix;
  return static_cast<char>(word >> (8 * (p % 8)));
}

bool isChunkStart(std::int64_t p) {
  return p >= kHeader && (p - kHeader) % kChunk == 0;
}

// Checks the stream one reader gets, read by read.
struct StreamCheck {
  std::int64_t seen = 0;    // bytes received
  std::int64_t start = -1;  // upload position of the first byte after the header
  std::string error;

  // Upload position one past the last byte received (0 before any chunk data).
  std::int64_t end() const { return start < 0 ? 0 : start + (seen - kHeader); }

  void feed(const char* data, std::int64_t n) {
    if (!error.empty()) return;
    if (seen < kHeader) {
      if (seen + n > kHeader) return fail("a read joins the header and the data after it");
      for (std::int64_t i = 0; i < n; ++i) {
        if (data[i] != uploadByte(seen + i)) return fail("wrong header byte");
      }
      seen += n;
      return;
    }
    if (start < 0) {
      if (n < 8) return fail("first data read shorter than a word");
      std::uint64_t word = 0;
      for (int i = 0; i < 8; ++i)
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
      start = static_cast<std::int64_t>((word ^ kMix) * 8);
      if (!isChunkStart(start)) return fail("data does not start at a chunk start");
    }
    const std::int64_t p = end();
    if ((p - kHeader) / kChunk != (p + n - 1 - kHeader) / kChunk) return fail("a read crosses chunks");
    for (std::int64_t i = 0; i < n; ++i) {
      if (data[i] != uploadByte(p + i)) return fail("byte out of place");
    }
    seen += n;
  }
  void fail(std::string what) { error = what + " after " + std::to_string(seen) + " bytes"; }
};

}  // namespace stress

TEST(CaptureBufferStress, UploadReadRestartClose) {
  using namespace stress;
  constexpr std::int64_t kUploadTarget = 8 * kMiB;
  constexpr int kMinRestarts = 50;
  constexpr int kMinReaders = 40;
  const std::size_t readSizes[] = {8, 333, 4096, 65536};

  auto buffer = std::make_shared<CaptureBuffer>();
  std::atomic<std::int64_t> uploaded{0};
  std::atomic<int> restarts{0};
  std::atomic<int> opened{0};
  std::atomic<bool> closed{false};  // set once close() has returned
  std::atomic<std::int64_t> outputs{0};
  std::atomic<std::int64_t> encoders{0};
  std::atomic<bool> broken{false};  // a thread gave up on a fault: stop waiting for progress

  struct ReaderLog {
    std::int64_t bytes = 0;   // everything received, header copies included
    std::int64_t maxEnd = 0;  // furthest upload position received
    std::string error;
  };
  std::vector<ReaderLog> logs(std::size(readSizes));
  std::string uploaderError, statsError;

  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      std::string chunk;
      for (std::int64_t pos = 0;;) {
        const std::int64_t n = pos == 0 ? kHeader : kChunk;
        chunk.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) chunk[static_cast<std::size_t>(i)] = uploadByte(pos + i);
        const bool wasClosed = closed.load();
        auto status = buffer->append(chunk);
        if (status && wasClosed) {
          uploaderError = "append after close succeeded";
          broken = true;
          return;
        }
        if (status) {
          pos += n;
          uploaded = pos;
        } else if (status.error().code() == kCaptureBufferFull) {
          std::this_thread::yield();
        } else {
          if (status.error().text() != "io: read/write on closed pipe") {
            uploaderError = status.error().text();
            broken = true;
          }
          return;
        }
      }
    });
    for (std::size_t t = 0; t < std::size(readSizes); ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        std::string dest(readSizes[t], '\0');
        ReaderLog& log = logs[t];
        // Each reader stands for one encoder: counted as started, its input as output, then finished.
        auto closeReader = [&](CaptureReader& reader) {
          auto status = reader.close();  // a restart may have closed it already
          if (!status && status.error().text() != "capture reader already closed")
            log.error = outcome(status);
        };
        for (bool done = false; !done && log.error.empty();) {
          auto reader = buffer->newReader();
          ++opened;
          buffer->recordTranscoderStart();
          ++encoders;
          StreamCheck check;
          for (int budget = std::uniform_int_distribution(1, 300)(rng);; --budget) {
            // Once the buffer is closed every reader drains to the end: a last reader that let go early
            // would leave the data held, and the next one would start over.
            if (budget <= 0 && !closed.load()) {
              // Odd threads just let the reader go; its destructor closes it.
              if (t % 2 == 0) closeReader(*reader);
              break;
            }
            auto n = reader->read(dest.data(), dest.size());
            if (!n) {
              if (!n.error().is(util::ErrorKind::kEndOfInput)) log.error = n.error().text();
              closeReader(*reader);
              done = closed.load();
              break;
            }
            if (*n == 0) {
              log.error = "empty read";
              break;
            }
            check.feed(dest.data(), static_cast<std::int64_t>(*n));
            log.bytes += static_cast<std::int64_t>(*n);
            buffer->recordOutput(static_cast<std::int64_t>(*n));
            outputs += static_cast<std::int64_t>(*n);
          }
          buffer->recordTranscoderFinish(std::nullopt, "", false);
          if (!check.error.empty()) log.error = check.error;
          log.maxEnd = std::max(log.maxEnd, check.end());
        }
        if (!log.error.empty()) broken = true;
      });
    }
    threads.emplace_back([&] {
      while (!closed.load()) {
        std::this_thread::sleep_for(500us);
        buffer->restart();
        ++restarts;
      }
    });
    threads.emplace_back([&] {
      CaptureStats last;
      while (!closed.load() && statsError.empty()) {
        buffer->recordOutput(1);
        ++outputs;
        buffer->recordTranscoderStart();
        ++encoders;
        const CaptureStats s = buffer->stats();
        buffer->recordTranscoderFinish(std::nullopt, "", false);
        if (s.BufferedBytes < 0 || s.BufferedBytes > static_cast<std::int64_t>(kMaxCaptureHeldBytes) ||
            s.BufferedBytes > s.UploadedBytes) {
          statsError = "held bytes out of range";
        } else if (s.UploadedBytes < last.UploadedBytes || s.ReadBytes < last.ReadBytes ||
                   s.ReaderStarts < last.ReaderStarts || s.OutputBytes < last.OutputBytes) {
          statsError = "a counter went back";
        } else if (s.ReceiverConnected != (s.ActiveReaders > 0) ||
                   s.ActiveReaders > static_cast<int>(std::size(readSizes))) {
          statsError = "reader count out of range";
        } else if (s.ActiveTranscoders < 1 ||
                   s.ActiveTranscoders > static_cast<int>(std::size(readSizes)) + 1) {
          statsError = "running encoders out of range";
        }
        last = s;
      }
      if (!statsError.empty()) broken = true;
    });
    // The close races the uploads, the reads and the restarts once enough of each has happened.
    while (!broken.load() && (uploaded.load() < kUploadTarget || restarts.load() < kMinRestarts ||
                              opened.load() < kMinReaders)) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(outcome(buffer->close()), "");
    closed = true;
    EXPECT_EQ(outcome(buffer->close()), "capture buffer already closed");
  }

  EXPECT_EQ(uploaderError, "");
  EXPECT_EQ(statsError, "");
  const CaptureStats s = buffer->stats();
  EXPECT_EQ(s.UploadedBytes, uploaded.load());
  std::int64_t readTotal = 0;
  for (std::size_t t = 0; t < logs.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(logs[t].error, "");
    EXPECT_LE(logs[t].maxEnd, s.UploadedBytes);
    readTotal += logs[t].bytes;
  }
  EXPECT_EQ(s.ReadBytes, readTotal);
  EXPECT_EQ(s.ReaderStarts, opened.load());
  EXPECT_EQ(s.ActiveReaders, 0);
  EXPECT_EQ(s.OutputBytes, outputs.load());
  EXPECT_EQ(s.TranscoderStarts, encoders.load());
  EXPECT_EQ(s.ActiveTranscoders, 0);
  EXPECT_EQ(outcome(buffer->append("late")), "io: read/write on closed pipe");

  // A reader opened now drains what is left: the header when it starts late, then every held byte.
  auto last = buffer->newReader();
  StreamCheck check;
  std::string all = drain(*last);
  check.feed(all.data(), std::min<std::int64_t>(static_cast<std::int64_t>(all.size()), kHeader));
  for (std::size_t at = kHeader; at < all.size(); at += kChunk) {
    check.feed(all.data() + at, std::min<std::int64_t>(static_cast<std::int64_t>(all.size() - at), kChunk));
  }
  EXPECT_EQ(check.error, "");
  if (check.start >= 0) {
    EXPECT_EQ(check.end(), s.UploadedBytes);
  }
  // The held bytes are the end of the upload stream; the header comes first unless it is held itself.
  const bool headerHeld = s.UploadedBytes == s.BufferedBytes;
  EXPECT_EQ(static_cast<std::int64_t>(all.size()), s.BufferedBytes + (headerHeld ? 0 : kHeader));
}

}  // namespace
}  // namespace marrowlight::proxy
