// Request heads and targets from the network: each input is sent as it is to the real media proxy (its HTTP
// server and router) over a loopback connection, which is then half-closed; the answer is read until the
// proxy closes. The proxy holds two sessions, a plain file and an HLS stream, whose sources refuse
// connections; "@P@" and "@H@" in the input stand for their tokens, so that routes and tokens are reached.
// A proxy that never closes is a hang (libFuzzer's -timeout); one that dies is a crash.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.hpp"
#include "proxy/server.hpp"

using namespace marrowlight;
namespace asio = boost::asio;

namespace {

struct Proxy {
  std::unique_ptr<proxy::Server> server;
  std::string plainToken, hlsToken;
  int port = 0;

  Proxy() {
    ::setenv("MARROWLIGHT_PORT", "0", 1);
    proxy::Server::Options options;
    options.bindAddress = "127.0.0.1";
    options.detectFFmpeg = [] { return ffmpeg::Info{}; };
    server = proxy::Server::New(options);
    model::Device device;
    device.Address = "127.0.0.1";
    // Port 1 on loopback: nothing listens there, so every source request is refused at once.
    model::Media plain;
    plain.Kind = "progressive";
    plain.URL = "http://127.0.0.1:1/v.mp4";
    auto a = server->CreateSession(plain, device);
    model::Media hls;
    hls.Kind = "hls";
    hls.URL = "http://127.0.0.1:1/v/index.m3u8";
    auto b = server->CreateSession(hls, device);
    FUZZ_CHECK(a && b);
    plainToken = a->Token;
    hlsToken = b->Token;
    port = server->port();
  }
};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Proxy* proxy = new Proxy;
  static asio::io_context io;
  std::string request(reinterpret_cast<const char*>(data), size);
  replaceAll(request, "@P@", proxy->plainToken);
  replaceAll(request, "@H@", proxy->hlsToken);

  // Each connection from the next of 65,536 loopback addresses (127.1.0.0/16): the closed connections that
  // wait out TIME_WAIT would use up one address's ports within a minute at this rate.
  static std::uint32_t next = 0;
  const asio::ip::address_v4 from((127u << 24) | (1u << 16) | (next++ & 0xFFFF));
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // libFuzzer's timer signal may interrupt the connect: then once more on a new socket.
  for (int attempt = 0; attempt < 5; ++attempt) {
    socket = asio::ip::tcp::socket(io);
    socket.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket.bind({from, 0}, ec);
    if (!ec) socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(proxy->port)}, ec);
    if (ec != asio::error::interrupted) break;
  }
  if (ec) std::fprintf(stderr, "connecting from %s: %s\n", from.to_string().c_str(), ec.message().c_str());
  FUZZ_CHECK(!ec);
  // The proxy may answer and close before it has read everything: a failed write is not a fault.
  asio::write(socket, asio::buffer(request), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  // Whatever came back begins with a status line.
  if (!answer.empty()) FUZZ_CHECK(answer.starts_with("HTTP/1."));
  return 0;
}
