// SOAP round trips to the real renderer of the peer namespace: on the shared client's kept-alive connection
// (what SOAP does) against a fresh TCP connection for every request (the same request bytes with
// "Connection: close"). Needs `renderer-peer.sh up` and its PEER_AVT_CONTROL / PEER_AVT_SERVICE variables;
// run inside the controller namespace:
//   ip netns exec rp-ctl build/bench/soap_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "dlna/description.hpp"
#include "dlna/discovery.hpp"
#include "dlna/soap.hpp"
#include "http/client.hpp"

namespace {

using namespace marrowlight;

struct Target {
  std::string service, control;
};

// Requests go to the renderer only from inside the peer's controller namespace, whose one network leads to
// it: anywhere else they could leave this machine.
bool insidePeerNamespace() {
  const char* ctl = std::getenv("PEER_CTL_ADDR");
  auto interfaces = dlna::localIPv4Interfaces();
  return ctl != nullptr && interfaces && interfaces->size() == 1 &&
         platform::ipv4ToString((*interfaces)[0].Address) == ctl;
}

const Target* peerTarget() {
  static const Target target = [] {
    const char* control = std::getenv("PEER_AVT_CONTROL");
    const char* service = std::getenv("PEER_AVT_SERVICE");
    return Target{service ? service : "", control ? control : ""};
  }();
  static const bool inside = insidePeerNamespace();
  return target.control.empty() || !inside ? nullptr : &target;
}

const dlna::SOAPArguments kInstance{{"InstanceID", "0"}};

void BM_SOAPReusedConnection(benchmark::State& state) {
  const Target* t = peerTarget();
  if (!t) {
    state.SkipWithError("renderer peer not up, or not inside its controller namespace (PEER_AVT_CONTROL, PEER_CTL_ADDR)");
    return;
  }
  for (auto _ : state) {
    auto body = dlna::SOAP(util::Context::background(), t->service, t->control, "GetTransportInfo", kInstance);
    if (!body) {
      state.SkipWithError(body.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(body->size());
  }
}
BENCHMARK(BM_SOAPReusedConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SOAPFreshConnection(benchmark::State& state) {
  const Target* t = peerTarget();
  if (!t) {
    state.SkipWithError("renderer peer not up, or not inside its controller namespace (PEER_AVT_CONTROL, PEER_CTL_ADDR)");
    return;
  }
  http::Request request;
  request.method = "POST";
  request.url = t->control;
  request.headers.set("Content-Type", R"(text/xml; charset="utf-8")");
  request.headers.set("SOAPAction", "\"" + t->service + "#GetTransportInfo\"");
  request.headers.set("User-Agent", std::string(dlna::kDLNAUserAgent));
  request.headers.set("Connection", "close");
  request.body = dlna::soapEnvelope(t->service, "GetTransportInfo", kInstance);
  request.timeout = dlna::kSOAPTimeout;
  for (auto _ : state) {
    auto response = http::fetch(util::Context::background(), request);
    if (!response || response->status != 200) {
      state.SkipWithError("GetTransportInfo failed");
      return;
    }
    benchmark::DoNotOptimize(response->body.size());
  }
}
BENCHMARK(BM_SOAPFreshConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
