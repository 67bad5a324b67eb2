#include "http/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "http/curl_api.hpp"
#include "http/hop.hpp"
#include "util/strings.hpp"

namespace marrowlight::http {

namespace {

using namespace detail;
using util::Clock;
using util::Error;
using util::ErrorKind;
using util::Result;
using util::Status;

// A stream's body goes to the calling thread in batches: when the stream buffer is full (the transfer pauses
// until the caller takes it), when the transfer ends, or when bytes have waited this long in a buffer that is
// not full (a slow or stalled source). TLS hands libcurl one record (16 KiB) per read; waking the caller for
// each cost a thread switch per record. Measured with `scripts/bench-relay --https` against handing over at
// half the buffer: 10-15 % less CPU per relayed GiB and no lower throughput.
constexpr auto kHandOverDelay = std::chrono::milliseconds(2);

}  // namespace

std::int64_t Response::contentLength() const {
  const std::string value = headers.get("Content-Length");
  auto text = util::trimSpace(value);
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

// The transfer thread owns the multi handle (and with it the connection pool and DNS cache); callers hand it
// hops through a command queue and wake it with curl_multi_wakeup. Body bytes reach the caller through the
// hop's buffer, so a blocking consumer only pauses its own transfer.
class Client::Impl {
 public:
  explicit Impl(Options options) : options_(options) {
    multi_ = loadCurl() ? curl().multi_init() : nullptr;
    if (multi_ != nullptr) {
      curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.maxIdleConnections);
      thread_ = std::thread([this] { run(); });
    }
  }

  ~Impl() {
    if (multi_ == nullptr) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      curl().multi_wakeup(multi_);
    }
    thread_.join();
    // Calls still under way have seen their hops end; wait until they have left the client.
    std::unique_lock lock(mu_);
    callsCv_.wait(lock, [&] { return calls_ == 0; });
    lock.unlock();
    curl().multi_cleanup(multi_);
  }

  Result<Response> exchange(const util::Context& ctx, const Request& request, const StreamHandler* handler);

 private:
  enum class Op { kAdd, kAbort, kResume };
  struct Command {
    Op op;
    std::shared_ptr<Hop> hop;
  };
  enum class Wake { kReady, kStopped, kTimedOut };

  class CallGuard {
   public:
    explicit CallGuard(Impl& impl) : impl_(impl) {
      std::lock_guard lock(impl_.mu_);
      ++impl_.calls_;
    }
    ~CallGuard() {
      std::lock_guard lock(impl_.mu_);
      if (--impl_.calls_ == 0) impl_.callsCv_.notify_all();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

   private:
    Impl& impl_;
  };

  Result<std::shared_ptr<Hop>> makeHop(const Request& req, bool collect) const;
  void post(Op op, std::shared_ptr<Hop> hop);
  // Asks the transfer thread to drop `hop` and waits until it has.
  void abortHop(const std::shared_ptr<Hop>& hop);
  void run();
  void apply(Command& command);
  void finish(const std::shared_ptr<Hop>& hop, CURLcode result, std::string errorText);
  void drainMessages();
  int handOverHeld();
  int endStalled();

  // One call of fetch() or stream(): the request as redirects change it, its context and overall deadline.
  struct Call {
    const util::Context& ctx;
    Request req;
    std::stop_token stop;
    std::optional<Clock::time_point> deadline;
  };
  static Error canceled(const Call& call);
  // Aborts `hop` after a wait that ended without its condition, and says why.
  Error waitFailed(const Call& call, const std::shared_ptr<Hop>& hop, Wake wake, bool headerLimit);
  Status awaitHeaders(const Call& call, const std::shared_ptr<Hop>& hop);
  // After a redirect's headers: waits for its (dropped) body and points call.req at the next hop.
  Status followRedirect(Call& call, const std::shared_ptr<Hop>& hop, int redirects);
  static Response finalResponseLocked(const Call& call, const Hop& hop);
  Status collectBody(const Call& call, const std::shared_ptr<Hop>& hop, Response& response);
  Status streamBody(const Call& call, const std::shared_ptr<Hop>& hop, const StreamHandler& handler,
                    Response& response);

  // REQUIRES: lock holds hop.mu
  template <typename Pred>
  static Wake waitFor(std::unique_lock<std::mutex>& lock, Hop& hop, const std::stop_token& stop,
                      std::optional<Clock::time_point> until, Pred pred) {
    bool ok = until ? hop.cv.wait_until(lock, stop, *until, pred) : hop.cv.wait(lock, stop, pred);
    if (ok) return Wake::kReady;
    return stop.stop_requested() ? Wake::kStopped : Wake::kTimedOut;
  }

  const Options options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;

  std::mutex mu_;
  std::vector<Command> commands_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  int calls_ = 0;                  // guarded by mu_
  std::condition_variable callsCv_;

  std::map<CURL*, std::shared_ptr<Hop>> active_;  // transfer thread only
};

Result<std::shared_ptr<Hop>> Client::Impl::makeHop(const Request& req, bool collect) const {
  auto hop = std::make_shared<Hop>();
  hop->easy.reset(curl().easy_init());
  if (!hop->easy) return util::fail(describe(req.method, req.url, "cannot create a transfer"));
  CURL* e = hop->easy.get();
  hop->collect = collect;
  hop->followRedirects = req.followRedirects;
  hop->maxBody = req.maxBodyBytes;
  hop->highWater = std::max<std::size_t>(options_.streamBufferBytes, 1);
  hop->stallLimit = std::max(req.stallTimeout.value_or(options_.stallTimeout), Clock::duration::zero());

  curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, hop->errbuf);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, hop.get());
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, hop.get());
  // HTTP/1.1 only: one transfer per connection, so ranged downloads get connections of their own and a
  // paused stream cannot hold up others multiplexed beside it.
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl's receive buffer as large as the stream buffer (at most libcurl's 512 KiB): a fast plain-HTTP body
  // (a relayed or downloaded file) is read in pieces that size rather than 64 KiB (TLS still gives one 16 KiB
  // record per read).
  const auto receiveBuffer = std::clamp<std::size_t>(options_.streamBufferBytes, 16 * 1024, 512 * 1024);
  curl().easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(receiveBuffer));
  curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleTimeout.count()));
  auto connectMs = std::chrono::duration_cast<std::chrono::milliseconds>(req.connectTimeout).count();
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(connectMs, 1)));

  const bool sendsBody = setMethod(*hop, req);
  if (!setHeaderLines(*hop, req, sendsBody)) {
    return util::fail(describe(req.method, req.url, "invalid header field"));
  }

  // A HEAD is asked without compression, so it reports the length of the resource itself.
  if (req.method != "HEAD" && !req.headers.has("Range") && !req.headers.has("Accept-Encoding")) {
    curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    hop->decoding = true;
  }
  return hop;
}

void Client::Impl::post(Op op, std::shared_ptr<Hop> hop) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    // The transfer thread is gone or going: it ends every hop it knows; one never handed over ends here.
    if (op == Op::kAdd) {
      std::lock_guard hopLock(hop->mu);
      hop->finished = true;
      hop->result = CURLE_ABORTED_BY_CALLBACK;
      hop->errorText = "the HTTP client is shutting down";
      hop->cv.notify_all();
    }
    return;
  }
  commands_.push_back({op, std::move(hop)});
  curl().multi_wakeup(multi_);
}

void Client::Impl::abortHop(const std::shared_ptr<Hop>& hop) {
  post(Op::kAbort, hop);
  std::unique_lock lock(hop->mu);
  hop->cv.wait(lock, [&] { return hop->finished; });
}

void Client::Impl::finish(const std::shared_ptr<Hop>& hop, CURLcode result, std::string errorText) {
  char* redirect = nullptr;
  curl().easy_getinfo(hop->easy.get(), CURLINFO_REDIRECT_URL, &redirect);
  std::lock_guard lock(hop->mu);
  hop->result = result;
  if (result != CURLE_OK) {
    if (errorText.empty()) errorText = hop->errbuf[0] != '\0' ? hop->errbuf : curl().easy_strerror(result);
    hop->errorText = std::move(errorText);
  }
  if (redirect != nullptr) hop->redirectUrl = redirect;
  hop->finished = true;
  hop->cv.notify_all();
}

void Client::Impl::apply(Command& command) {
  CURL* easy = command.hop->easy.get();
  switch (command.op) {
    case Op::kAdd: {
      command.hop->lastReceived = Clock::now();
      CURLMcode rc = curl().multi_add_handle(multi_, easy);
      if (rc != CURLM_OK) {
        finish(command.hop, CURLE_FAILED_INIT, curl().multi_strerror(rc));
        return;
      }
      active_.emplace(easy, command.hop);
      return;
    }
    case Op::kAbort: {
      auto it = active_.find(easy);
      if (it == active_.end()) return;  // already finished
      active_.erase(it);
      curl().multi_remove_handle(multi_, easy);
      finish(command.hop, CURLE_ABORTED_BY_CALLBACK, "transfer aborted");
      return;
    }
    case Op::kResume:
      // The write callback may run inside curl_easy_pause with the piece it held back (and hold the next).
      // The time the caller took is not the server's silence: the stall clock starts again here.
      if (active_.contains(easy)) {
        command.hop->receiveHeld = false;
        command.hop->lastReceived = Clock::now();
        curl().easy_pause(easy, CURLPAUSE_CONT);
      }
      return;
  }
}

void Client::Impl::drainMessages() {
  int left = 0;
  while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    auto hop = std::move(it->second);
    active_.erase(it);
    curl().multi_remove_handle(multi_, easy);
    finish(hop, result, {});
  }
}

// Hands over body bytes that have waited kHandOverDelay below their stream's mark. Returns how long the
// transfer thread may sleep before the next hand-over is due, in milliseconds.
int Client::Impl::handOverHeld() {
  int sleepMs = 1000;
  const auto now = Clock::now();
  for (auto& [easy, hop] : active_) {
    if (!hop->heldSince) continue;
    const auto due = *hop->heldSince + kHandOverDelay;
    if (due <= now) {
      std::lock_guard lock(hop->mu);
      handOverLocked(*hop);
      continue;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    sleepMs = std::min(sleepMs, static_cast<int>(std::max<std::int64_t>(wait, 1)));
  }
  return sleepMs;
}

namespace {

std::string stallText(Clock::duration limit) {
  const double seconds = std::chrono::duration<double>(limit).count();
  return fmt::format("no data received for {:g} s", seconds);
}

}  // namespace

// Ends the transfers that have received nothing for their stall limit while ready to read. Returns how long
// the transfer thread may sleep before the next one is due, in milliseconds.
int Client::Impl::endStalled() {
  int sleepMs = 1000;
  const auto now = Clock::now();
  for (auto it = active_.begin(); it != active_.end();) {
    const std::shared_ptr<Hop>& hop = it->second;
    if (hop->stallLimit <= Clock::duration::zero() || hop->receiveHeld) {
      ++it;
      continue;
    }
    const auto due = hop->lastReceived + hop->stallLimit;
    if (due > now) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      sleepMs = std::min(sleepMs, static_cast<int>(std::max<std::int64_t>(wait, 1)));
      ++it;
      continue;
    }
    auto stalled = std::move(it->second);
    it = active_.erase(it);
    curl().multi_remove_handle(multi_, stalled->easy.get());
    finish(stalled, CURLE_OPERATION_TIMEDOUT, stallText(stalled->stallLimit));
  }
  return sleepMs;
}

void Client::Impl::run() {
  std::vector<Command> commands;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    for (auto& c : commands) apply(c);
    commands.clear();
    int running = 0;
    curl().multi_perform(multi_, &running);
    drainMessages();
    const int sleepMs = std::min(handOverHeld(), endStalled());
    // Sleeps until a socket is ready, libcurl's next timer, a wakeup from post(), the next hand-over or stall
    // check that is due, or a second at most.
    if (curl().multi_poll(multi_, nullptr, 0, sleepMs, nullptr) != CURLM_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<Command> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(commands_);
  }
  for (auto& c : pending) {
    if (c.op == Op::kAdd) finish(c.hop, CURLE_ABORTED_BY_CALLBACK, "the HTTP client is shutting down");
  }
  for (auto& [easy, hop] : active_) {
    curl().multi_remove_handle(multi_, easy);
    finish(hop, CURLE_ABORTED_BY_CALLBACK, "the HTTP client is shutting down");
  }
  active_.clear();
}

namespace {

Error transportError(const Request& req, const Hop& hop) {
  std::string text = describe(req.method, req.url, hop.errorText);
  switch (hop.result) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::ofKind(ErrorKind::kTimedOut, std::move(text));
    case CURLE_PARTIAL_FILE:
      return Error::wrap(std::move(text), Error::ofKind(ErrorKind::kUnexpectedEnd, "unexpected EOF"));
    default:
      return Error(std::move(text));
  }
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

Error Client::Impl::canceled(const Call& call) {
  auto err = call.ctx.err();
  Error cause = err ? util::canceledError() : err.error();
  return Error::wrap(describe(call.req.method, call.req.url, cause.text()), cause);
}

Error Client::Impl::waitFailed(const Call& call, const std::shared_ptr<Hop>& hop, Wake wake,
                               bool headerLimit) {
  abortHop(hop);
  if (call.ctx.done() || wake == Wake::kStopped) return canceled(call);
  return Error::ofKind(ErrorKind::kTimedOut,
                       describe(call.req.method, call.req.url,
                                headerLimit ? "timeout awaiting response headers" : "request timed out"));
}

Status Client::Impl::awaitHeaders(const Call& call, const std::shared_ptr<Hop>& hop) {
  std::optional<Clock::time_point> headerDeadline;
  if (call.req.headerTimeout) headerDeadline = Clock::now() + *call.req.headerTimeout;
  std::unique_lock lock(hop->mu);
  Wake wake = waitFor(lock, *hop, call.stop, earliest(call.deadline, headerDeadline),
                      [&] { return hop->headersDone || hop->finished; });
  if (wake != Wake::kReady || call.ctx.done()) {
    lock.unlock();
    const bool headerLimit = headerDeadline && (!call.deadline || *headerDeadline <= *call.deadline);
    return util::fail(waitFailed(call, hop, wake, headerLimit));
  }
  if (!hop->headersDone) return util::fail(transportError(call.req, *hop));
  return {};
}

Status Client::Impl::followRedirect(Call& call, const std::shared_ptr<Hop>& hop, int redirects) {
  std::unique_lock lock(hop->mu);
  // Wait for the dropped body so that the connection goes back to the pool.
  Wake wake = waitFor(lock, *hop, call.stop, call.deadline, [&] { return hop->finished; });
  if (wake != Wake::kReady || call.ctx.done()) {
    lock.unlock();
    return util::fail(waitFailed(call, hop, wake, false));
  }
  Request& req = call.req;
  if (hop->result != CURLE_OK && !hop->dropOverflow) return util::fail(transportError(req, *hop));
  if (redirects + 1 > kMaxRedirects) {
    return util::fail(
        describe(req.method, req.url, fmt::format("stopped after {} redirects", kMaxRedirects)));
  }
  if (hop->redirectUrl.empty()) {
    return util::fail(describe(
        req.method, req.url, fmt::format("cannot follow redirect to \"{}\"", hop->headers.get("Location"))));
  }
  const int status = hop->status;
  std::string next = hop->redirectUrl;
  lock.unlock();
  if (hostOf(next) != hostOf(req.url)) {
    // Credentials meant for one host never travel to another.
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
      req.headers.remove(name);
  }
  if ((status == 301 || status == 302 || status == 303) && req.method != "GET" && req.method != "HEAD") {
    req.method = "GET";
    req.body.clear();
    req.headers.remove("Content-Type");
    req.headers.remove("Content-Length");
  }
  req.url = std::move(next);
  return {};
}

// The final response's status and headers. REQUIRES: hop.mu held, the headers complete.
Response Client::Impl::finalResponseLocked(const Call& call, const Hop& hop) {
  Response response;
  response.status = hop.status;
  response.headers = hop.headers;
  response.effectiveUrl = call.req.url;
  if (hop.decoding) {
    const std::string coding(util::trimSpace(response.headers.get("Content-Encoding")));
    if (!coding.empty() && !util::equalsIgnoreCase(coding, "identity")) {
      response.headers.remove("Content-Encoding");
      response.headers.remove("Content-Length");
      response.uncompressed = true;
    }
  }
  return response;
}

Status Client::Impl::collectBody(const Call& call, const std::shared_ptr<Hop>& hop, Response& response) {
  std::unique_lock lock(hop->mu);
  Wake wake = waitFor(lock, *hop, call.stop, call.deadline, [&] { return hop->finished; });
  if (wake != Wake::kReady || call.ctx.done()) {
    lock.unlock();
    return util::fail(waitFailed(call, hop, wake, false));
  }
  if (hop->result != CURLE_OK && !hop->truncated) return util::fail(transportError(call.req, *hop));
  response.truncated = hop->truncated;
  response.body = std::move(hop->data);
  return {};
}

Status Client::Impl::streamBody(const Call& call, const std::shared_ptr<Hop>& hop,
                                const StreamHandler& handler, Response& response) {
  std::string piece;
  for (bool finished = false; !finished;) {
    std::unique_lock lock(hop->mu);
    Wake wake = waitFor(lock, *hop, call.stop, call.deadline, [&] { return hop->handOver || hop->finished; });
    if (wake != Wake::kReady || call.ctx.done()) {
      lock.unlock();
      return util::fail(waitFailed(call, hop, wake, false));
    }
    // The buffers trade places: the transfer fills the one the caller has finished with.
    piece.clear();
    piece.swap(hop->data);
    hop->handOver = false;
    finished = hop->finished;
    const bool resume = std::exchange(hop->paused, false);
    lock.unlock();
    if (resume) post(Op::kResume, hop);
    if (!piece.empty() && handler.onData) {
      if (auto st = handler.onData(piece); !st) {
        abortHop(hop);
        return util::fail(st.error());
      }
    }
  }
  std::lock_guard lock(hop->mu);
  if (hop->result != CURLE_OK && !hop->truncated) return util::fail(transportError(call.req, *hop));
  response.truncated = hop->truncated;
  return {};
}

Result<Response> Client::Impl::exchange(const util::Context& ctx, const Request& request,
                                        const StreamHandler* handler) {
  CallGuard guard(*this);
  Call call{ctx, request, ctx.stopToken(), std::nullopt};
  if (request.timeout) call.deadline = Clock::now() + *request.timeout;
  if (multi_ == nullptr)
    return util::fail(describe(request.method, request.url, "the HTTP client could not start"));

  for (int redirects = 0;; ++redirects) {
    if (ctx.done()) return util::fail(canceled(call));
    auto hop = makeHop(call.req, handler == nullptr);
    if (!hop) return util::fail(hop.error());
    post(Op::kAdd, *hop);
    if (auto st = awaitHeaders(call, *hop); !st) return util::fail(st.error());
    if ((*hop)->redirect) {
      if (auto st = followRedirect(call, *hop, redirects); !st) return util::fail(st.error());
      continue;
    }
    Response response;
    {
      std::lock_guard lock((*hop)->mu);
      response = finalResponseLocked(call, **hop);
    }
    if (handler == nullptr) {
      if (auto st = collectBody(call, *hop, response); !st) return util::fail(st.error());
      return response;
    }
    if (handler->onHeaders) {
      if (auto st = handler->onHeaders(response); !st) {
        abortHop(*hop);
        return util::fail(st.error());
      }
    }
    if (auto st = streamBody(call, *hop, *handler, response); !st) return util::fail(st.error());
    return response;
  }
}

Client::Client() : Client(Options{}) {}
Client::Client(Options options) : impl_(std::make_unique<Impl>(options)) {}
Client::~Client() = default;

Result<Response> Client::fetch(const util::Context& ctx, const Request& request) {
  return impl_->exchange(ctx, request, nullptr);
}

Result<Response> Client::stream(const util::Context& ctx, const Request& request, const StreamHandler& handler) {
  return impl_->exchange(ctx, request, &handler);
}

Client& Client::shared() {
  // Never destroyed: transfers may still run while static objects go away at exit.
  static Client* client = new Client();
  return *client;
}

Result<Response> fetch(const util::Context& ctx, const Request& request) {
  return Client::shared().fetch(ctx, request);
}

Result<Response> stream(const util::Context& ctx, const Request& request, const StreamHandler& handler) {
  return Client::shared().stream(ctx, request, handler);
}

}  // namespace marrowlight::http
