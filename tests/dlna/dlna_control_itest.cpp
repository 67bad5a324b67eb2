// Description fetches and SOAP exchanges against a fake renderer: an HTTP server on 127.0.0.1 inside the
// test that records the request bytes and answers with the real renderers' captured answers. It shows
// what the real renderer cannot: the exact request shapes, and the answers of broken or hostile devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "dlna/cast.hpp"
#include "dlna/description.hpp"
#include "dlna/soap.hpp"
#include "proxy/delivery_plan.hpp"
#include "support/fake_renderer.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight::dlna {
namespace {

using dlnatest::FakeHttpServer;
using dlnatest::RecordedRequest;
using dlnatest::Reply;
using std::chrono::steady_clock;

using dlnatest::FakeRenderer;
using dlnatest::capture;
using dlnatest::okBody;
using dlnatest::status;
using dlnatest::actionOf;
using dlnatest::kAVT1;
using dlnatest::kFixtures;

// Exercises the description fetch, the SOAP calls and the full cast sequence against a renderer
// running inside the test, checking both what the client returns and what arrived on the wire. A
// typical test scripts the fake's answers with override or play, calls the client, then reads the
// recorded requests or action names in arrival order. Overrides stay in place until replaced, so
// steps within a test depend on the ones before. Refusals that must happen locally are shown by an
// unchanged request count. Time limits are checked with a lower bound just under the limit and a
// loose upper bound for slow machines.
util::Context background() { return util::Context::background(); }

// The cast as the host makes it: with the proxy's delivery plan for the media.
util::Status castPlanned(const util::Context& ctx, std::string_view url, std::string_view type,
                         const model::Device& device, const model::Media& media) {
  // The plan is computed from the same media object that is cast, so setting Kind in a test
  // changes the plan and the cast together.
  return Cast(ctx, url, type, device, media, proxy::planDelivery(media));
}

TEST(DescribeOverHTTP, FetchesAndBuildsTheDevice) {
  FakeRenderer renderer;
  auto d = Describe(background(), renderer.location());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Name, "PeerTV");
  EXPECT_EQ(d->Address, "127.0.0.1");
  EXPECT_EQ(d->Location, renderer.location());
  // The control URL must come out absolute and on the server that delivered the description,
  // because the SOAP calls send to it as it stands.
  EXPECT_EQ(d->AVTransport.ControlURL, renderer.server().url("/upnp/control/rendertransport1"));
  auto requests = renderer.server().requests();
  // One request in total: building the device needs nothing but the description document itself.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/description.xml");
  EXPECT_EQ(requests[0].header("User-Agent"), "Marrowlight/0.2 UPnP/1.1");
  EXPECT_EQ(requests[0].body, "");
}

TEST(DescribeOverHTTP, RefusesBadAnswers) {
  const std::string valid = dlnatest::readFile(kFixtures + "description.xml");
  // Padded with white space inside the root element to an exact size.
  auto padded = [&](std::size_t size) {
    std::string doc = valid;
    // The spaces go in front of the last closing root tag, so the document stays well-formed while
    // its length becomes exactly size. The size must not be below the fixture's own length, since
    // the unsigned subtraction would wrap around.
    doc.insert(doc.rfind("</root>"), size - doc.size(), ' ');
    return doc;
  };
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // "" = success
  };
  Reply redirect = status(302);
  // The target is a port where no listener is expected: a client that followed the redirect would
  // report a connection error instead of HTTP 302.
  redirect.headers = {{"Location", "http://127.0.0.1:1/description.xml"}};
  Reply cut;
  cut.body = valid;
  cut.cutAfter = 100;
  std::string publicBase = valid;
  // 23 is the length of the searched text including its last slash, so the whole base URL is
  // swapped. The fixture must contain that text: otherwise find returns npos and replace throws.
  publicBase.replace(publicBase.find("http://10.77.0.2:49494/"), 23, "http://203.0.113.5/");
  // The size limit is inclusive: 1,048,576 bytes are still parsed and one byte more is refused.
  // The padded documents are valid XML, so size is the one reason they can fail.
  const Case cases[] = {
      {"exactly 1 MiB", okBody(padded(1'048'576)), ""},
      {"1 MiB and a byte", okBody(padded(1'048'577)), "device description is too large"},
      {"2 MiB", okBody(padded(2 * 1'048'576)), "device description is too large"},
      {"404", status(404, "nope"), "device description returned HTTP 404"},
      {"500", status(500), "device description returned HTTP 500"},
      {"redirect not followed", redirect, "device description returned HTTP 302"},
      {"garbage", okBody("\x89PNG\r\n\x1a\n garbage"), "XML syntax error"},
      {"body cut short", cut, "?"},  // any error
  };
  for (const Case& c : cases) {
    // Each case gets its own server. The handler refers to c, which outlives the server because
    // the server is destroyed at the end of the loop pass.
    FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
    auto d = Describe(background(), server.url("/d.xml"));
    if (c.error.empty()) {
      ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().message();
      EXPECT_EQ(d->Name, "PeerTV") << c.name;
    } else {
      ASSERT_FALSE(d.has_value()) << c.name;
      if (c.error != "?") {
        // Errors are compared by their beginning, so whatever detail follows a text such as "XML
        // syntax error" is free to differ.
        EXPECT_TRUE(d.error().message().starts_with(c.error)) << c.name << ": " << d.error().message();
      }
    }
  }
  // A public URLBase is ignored: the control URLs resolve against the description URL.
  FakeHttpServer server([&](const RecordedRequest&) { return okBody(publicBase); });
  // The document is fetched from below /dev/, yet the expected control URL has no /dev/ in it: the
  // path in the description starts at the root, so only scheme, host and port come from the
  // description URL.
  auto d = Describe(background(), server.url("/dev/d.xml"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->AVTransport.ControlURL, server.url("/upnp/control/rendertransport1"));
}

TEST(DescribeOverHTTP, GuardsTheLocationBeforeSending) {
  // The URL is well-formed and uses http, so the address outside the local network is what gets it
  // refused. The error code differs from that of a URL that is unusable in itself.
  auto d = Describe(background(), "http://203.0.113.5:49494/description.xml");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code(), "UNSAFE_DEVICE_URL");
  d = Describe(background(), "gopher://10.0.0.1/");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code(), "INVALID_URL");
}

TEST(DescribeOverHTTP, GivesUpAfterFiveSecondsOrWhenCancelled) {
  Reply hang;
  hang.hang = true;
  FakeHttpServer server([&](const RecordedRequest&) { return hang; });
  auto start = steady_clock::now();
  auto d = Describe(background(), server.url("/d.xml"));
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(d.has_value());
  // The lower bound shows that the call really waited for its own limit of five seconds instead of
  // failing early; the missing 100 ms leave room for timer inaccuracy.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30));  // it ends: no hang

  auto ctx = background().withTimeout(std::chrono::milliseconds(200));
  start = steady_clock::now();
  d = Describe(ctx, server.url("/d.xml"));
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().is(util::ErrorKind::kDeadlineExceeded)) << d.error().message();
  // Staying under four seconds shows that the caller's 200 ms deadline ended the fetch, not the
  // built-in five-second limit.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(SOAPExchange, SendsExactlyTheEnvelopeAndHeaders) {
  FakeRenderer renderer;
  // The command word is lower case, while the action in the SOAPAction header and the body is
  // "Play".
  ASSERT_TRUE(Transport(background(), "play", renderer.device()));
  auto requests = renderer.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_TRUE(req.head.starts_with("POST /upnp/control/rendertransport1 HTTP/1.1\r\n")) << req.head;
  // Nothing beyond what the client adds to every request (Host, Accept, Accept-Encoding, Content-Length).
  for (const auto& [name, value] : req.headers) {
    const std::set<std::string> known = {"host", "accept", "accept-encoding", "content-type", "soapaction",
                                         "user-agent", "content-length"};
    // Names are lowered before the lookup because HTTP header names are case-insensitive. A header
    // outside the set fails the test, so a deliberate new one has to be added to it.
    EXPECT_TRUE(known.contains(util::toLower(name))) << name << ": " << value;
  }
  EXPECT_EQ(req.header("Content-Type"), R"(text/xml; charset="utf-8")");
  EXPECT_EQ(req.header("SOAPAction"), R"("urn:schemas-upnp-org:service:AVTransport:1#Play")");
  // Some devices compare this header name byte for byte.
  EXPECT_NE(req.head.find("\r\nSOAPAction: \"urn:"), std::string::npos) << req.head;
  EXPECT_EQ(req.header("User-Agent"), "Marrowlight/0.2 UPnP/1.1");
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
  // The body must be sent without first asking for a 100 Continue, so no Expect header may appear.
  EXPECT_EQ(req.header("Expect"), "");
  // Compared as one string, which fixes the prefixes, the attribute order and the order of the
  // arguments: InstanceID stands before Speed. A change that is equivalent as XML still fails
  // here.
  EXPECT_EQ(req.body, R"(<?xml version="1.0" encoding="utf-8"?>)"
                      R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
                      R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)"
                      R"(<s:Body><u:Play xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">)"
                      R"(<InstanceID>0</InstanceID><Speed>1</Speed></u:Play></s:Body></s:Envelope>)");
}

TEST(SOAPExchange, TransportSeekAndVolumeArguments) {
  FakeRenderer renderer;
  const model::Device device = renderer.device();
  // Requests are counted from the start of the test: pause is 0 and stop is 1, so a call inserted
  // before them shifts the indices. If a request did not arrive, at() throws and the test fails
  // instead of reading past the end.
  auto body = [&](std::size_t i) { return renderer.server().requests().at(i).body; };
  auto contains = [](const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; };

  ASSERT_TRUE(Transport(background(), "pause", device));
  // Pause carries InstanceID alone; the Speed argument seen with Play must not slip into it.
  EXPECT_TRUE(contains(body(0), "<u:Pause xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                                "<InstanceID>0</InstanceID></u:Pause>"));
  ASSERT_TRUE(Transport(background(), "stop", device));
  EXPECT_TRUE(contains(body(1), "<InstanceID>0</InstanceID></u:Stop>"));

  // Commands are matched with their case: "play" is accepted, "PLAY" is not.
  auto bad = Transport(background(), "PLAY", device);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "INVALID_COMMAND");
  EXPECT_EQ(bad.error().message(), "不支持的播放控制命令");
  EXPECT_EQ(renderer.server().requests().size(), 2u);  // nothing sent

  // Negative positions become zero and fractions are cut, not rounded: 59.99 gives 00:00:59. Hours
  // run on past a day: 90061 = 25 * 3600 + 1 * 60 + 1, sent as 25:01:01.
  const std::pair<double, const char*> seeks[] = {{-3, "00:00:00"}, {59.99, "00:00:59"}, {90061, "25:01:01"}};
  for (auto [position, target] : seeks) {
    ASSERT_TRUE(Seek(background(), position, device));
    EXPECT_TRUE(contains(renderer.server().requests().back().body,
                         std::string("<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>") + target +
                             "</Target></u:Seek>"))
        << position;
  }

  // Unlike seek positions, volumes are rounded to the nearest whole number, so 37.5 becomes 38 and
  // 37.49 becomes 37. Values outside 0 to 100 are pulled to the nearer end: 101 is sent as 100 and
  // -4 as 0.
  const std::pair<double, const char*> volumes[] = {{37.5, "38"}, {101, "100"}, {-4, "0"}, {37.49, "37"}};
  for (auto [volume, sent] : volumes) {
    ASSERT_TRUE(SetVolume(background(), volume, device));
    const RecordedRequest req = renderer.server().requests().back();
    EXPECT_EQ(req.target, "/upnp/control/rendercontrol1");
    EXPECT_EQ(req.header("SOAPAction"), R"("urn:schemas-upnp-org:service:RenderingControl:1#SetVolume")");
    EXPECT_TRUE(contains(req.body, std::string("<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>") +
                                       sent + "</DesiredVolume></u:SetVolume>"))
        << volume;
  }

  model::Device noVolume = device;
  // RenderingControl is optional in a device. Without it SetVolume has no URL to call and must
  // report the missing service before any request goes out.
  noVolume.RenderingControl.reset();
  const std::size_t before = renderer.server().requests().size();
  auto missing = SetVolume(background(), 50, noVolume);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "MISSING_DLNA_SERVICE");
  EXPECT_EQ(missing.error().message(), "设备不支持音量控制");
  EXPECT_EQ(renderer.server().requests().size(), before);
  // All of it on one kept-alive connection.
  EXPECT_EQ(renderer.server().connections(), 1);
}

TEST(SOAPExchange, MapsFailuresToErrors) {
  FakeRenderer renderer;
  const model::Device device = renderer.device();

  renderer.override("Play", capture("soap/fault-play-no-uri.response.xml"));
  auto r = Transport(background(), "play", device);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "DLNA_SOAP_ERROR");
  EXPECT_EQ(r.error().message(), "DLNA Play 失败（HTTP 500）");
  ASSERT_NE(r.error().details(), nullptr);
  // The two numbers have different sources: status 500 is the HTTP status, and upnpError 501 is
  // the code inside the fault body. The message text shows only the first, so callers that need
  // the UPnP code must read the details.
  EXPECT_EQ(util::dumpJson(*r.error().details()), R"({"action":"Play","status":500,"upnpError":501})");

  // Status errors with HTML or nothing, and a 500 whose body breaks off: the status decides.
  Reply cut = capture("soap/fault-play-no-uri.response.xml");
  cut.cutAfter = 20;
  for (auto [reply, code] : {std::pair{status(415, "<html>415</html>"), 415}, std::pair{status(400), 400},
                             std::pair{cut, 500}}) {
    renderer.override("Stop", reply);
    r = Transport(background(), "stop", device);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "DLNA_SOAP_ERROR");
    // Only the status is compared, since these bodies give no dependable UPnP code.
    EXPECT_EQ(r.error().details()->at("status"), code);
  }

  // A control URL off the local network: refused before anything is sent.
  model::Device unsafe = device;
  unsafe.AVTransport.ControlURL = "http://203.0.113.5:49494/upnp/control/rendertransport1";
  const std::size_t before = renderer.server().requests().size();
  r = Transport(background(), "pause", unsafe);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "UNSAFE_DEVICE_URL");
  unsafe.AVTransport.ControlURL = "";
  // An empty URL fails as invalid, not as unsafe: there is no address in it that could be judged.
  EXPECT_EQ(Transport(background(), "pause", unsafe).error().code(), "INVALID_URL");
  EXPECT_EQ(renderer.server().requests().size(), before);

  // Nobody listening: the HTTP client's error.
  model::Device gone = device;
  // The loopback address passes the local network check, so the call gets as far as connecting and
  // fails there.
  gone.AVTransport.ControlURL = "http://127.0.0.1:1/ctl";
  r = Transport(background(), "pause", gone);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().isApp());
}

TEST(SOAPExchange, CutsLargeAnswersAndStopsOnTime) {
  FakeRenderer renderer;
  const model::Device device = renderer.device();
  std::string huge(2 * 1'048'576, 'x');
  renderer.override("Seek", okBody(huge));
  // SOAP is called directly because the returned body is what is being checked.
  auto body = SOAP(background(), kAVT1, device.AVTransport.ControlURL, "Seek",
                   {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", "00:00:01"}});
  ASSERT_TRUE(body.has_value()) << body.error().message();
  // Where Describe refuses an oversized document, SOAP cuts the answer at 1 MiB and still
  // succeeds. A caller that parses the body must therefore expect it to end in the middle.
  EXPECT_EQ(body->size(), 1'048'576u);

  Reply hang;
  hang.hang = true;
  renderer.override("Pause", hang);
  auto ctx = background().withTimeout(std::chrono::milliseconds(300));
  auto start = steady_clock::now();
  auto r = Transport(ctx, "pause", device);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(util::ErrorKind::kDeadlineExceeded)) << r.error().message();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));

  start = steady_clock::now();
  r = Transport(background(), "pause", device);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(util::ErrorKind::kDeadlineExceeded)) << r.error().message();
  // With no deadline from the caller, an exchange ends by its own limit of about eight seconds. It
  // reports the same error kind as the 300 ms deadline above, so callers can handle both alike.
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(ReadTransportStatus, OneReadableAnswerIsEnough) {
  FakeRenderer renderer;
  const model::Device device = renderer.device();
  auto s = ReadTransportStatus(background(), device);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The state and status come from GetTransportInfo; the time of 2 s, the length of 60 s and the
  // track URL come from GetPositionInfo. The steps below take away one source at a time.
  EXPECT_EQ(*s, (TransportStatus{"PLAYING", "OK", 2, 60, "http://10.77.0.1:8000/test.mp4", std::nullopt}));
  EXPECT_EQ(renderer.actions(), (std::vector<std::string>{"GetTransportInfo", "GetPositionInfo"}));
  EXPECT_NE(renderer.server().requests()[0].body.find("<u:GetTransportInfo xmlns:u=\"urn:schemas-upnp-org:"
                                                      "service:AVTransport:1\"><InstanceID>0</InstanceID>"),
            std::string::npos);

  renderer.override("GetTransportInfo", capture("soap/fault-unknown-action.response.xml"));
  s = ReadTransportStatus(background(), device);
  ASSERT_TRUE(s.has_value());
  // A fault on the first read does not stop the second: the two transport fields fall back to
  // UNKNOWN and the position values are kept.
  EXPECT_EQ(*s, (TransportStatus{"UNKNOWN", "UNKNOWN", 2, 60, "http://10.77.0.1:8000/test.mp4", std::nullopt}));

  renderer.override("GetTransportInfo", capture("soap/GetTransportInfo-paused.response.xml"));
  renderer.override("GetPositionInfo", status(500));
  s = ReadTransportStatus(background(), device);
  ASSERT_TRUE(s.has_value());
  // With the position unreadable, time and length are 0 and the URL is empty. A time of 0 can thus
  // mean either the start of the track or no answer.
  EXPECT_EQ(*s, (TransportStatus{"PAUSED_PLAYBACK", "OK", 0, 0, "", std::nullopt}));

  // GetPositionInfo still answers 500 from the step before, so now both reads fail.
  renderer.override("GetTransportInfo", status(500));
  s = ReadTransportStatus(background(), device);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), "DLNA_SOAP_ERROR");
  // Of the two failures, the one from GetTransportInfo is returned. There is no upnpError key
  // because the answer carried no UPnP fault.
  EXPECT_EQ(util::dumpJson(*s.error().details()), R"({"action":"GetTransportInfo","status":500})");

  // Answers that are not XML, or cut at 1 MiB, fail to parse; with both unreadable that is the error.
  const std::string big = "<s:Envelope><s:Body><u:GetTransportInfoResponse><CurrentTransportState>" +
                          std::string(2 * 1'048'576, 'P') + "</CurrentTransportState>";
  renderer.override("GetTransportInfo", okBody(big));
  renderer.override("GetPositionInfo", okBody("\x01garbage"));
  s = ReadTransportStatus(background(), device);
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(s.error().isApp());
  EXPECT_TRUE(s.error().message().starts_with("XML syntax error")) << s.error().message();
}

TEST(CastSequence, SetsTheURIPlaysAndSeeks) {
  FakeRenderer renderer;
  renderer.play({});
  auto device = Describe(background(), renderer.location());
  ASSERT_TRUE(device.has_value()) << device.error().message();
  model::Media media;
  media.Kind = "progressive";
  // The ampersand exercises the nested escaping. The title is escaped once inside the DIDL-Lite
  // document, and that whole document is escaped again as a SOAP argument, so & ends up as
  // &amp;amp; on the wire.
  media.Title = "Tom & Jerry";
  media.Duration = 5400.9;
  media.CurrentTime = 3725;
  // The same ampersand shows up at two depths: escaped once in CurrentURI and twice in the res
  // element of the metadata.
  const std::string stream = "http://127.0.0.1:38571/stream/tok?x=1&y=2";
  ASSERT_TRUE(castPlanned(background(), stream, "video/mp4", *device, media));
  // Play has to follow the URI, and the Seek waits until a state read has said PLAYING. The
  // closing position read confirms that the Seek took effect.
  EXPECT_EQ(renderer.actions(), (std::vector<std::string>{"SetAVTransportURI", "Play", "GetTransportInfo",
                                                          "Seek", "GetPositionInfo"}));
  auto requests = renderer.server().requests();
  // The duration of 5400.9 s appears as 01:30:00.000: the fraction is dropped, although the format
  // has room for milliseconds.
  const std::string expectedMetadata =
      "&lt;?xml version=&#34;1.0&#34; encoding=&#34;UTF-8&#34;?&gt;"
      "&lt;DIDL-Lite xmlns=&#34;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&#34; "
      "xmlns:dc=&#34;http://purl.org/dc/elements/1.1/&#34; "
      "xmlns:upnp=&#34;urn:schemas-upnp-org:metadata-1-0/upnp/&#34;&gt;"
      "&lt;item id=&#34;0&#34; parentID=&#34;0&#34; restricted=&#34;1&#34;&gt;"
      "&lt;dc:title&gt;Tom &amp;amp; Jerry&lt;/dc:title&gt;"
      "&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;"
      "&lt;res protocolInfo=&#34;http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
      "DLNA.ORG_FLAGS=01700000000000000000000000000000&#34; duration=&#34;01:30:00.000&#34;&gt;"
      "http://127.0.0.1:38571/stream/tok?x=1&amp;amp;y=2&lt;/res&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
  // Index 1, because request 0 is the description GET, which the list of actions above does not
  // contain.
  EXPECT_EQ(requests[1].body,
            R"(<?xml version="1.0" encoding="utf-8"?>)"
            R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
            R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)"
            R"(<s:Body><u:SetAVTransportURI xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">)"
            "<InstanceID>0</InstanceID><CurrentURI>http://127.0.0.1:38571/stream/tok?x=1&amp;y=2</CurrentURI>"
            "<CurrentURIMetaData>" + expectedMetadata + "</CurrentURIMetaData>"
            "</u:SetAVTransportURI></s:Body></s:Envelope>");
  auto seeks = renderer.requestsFor("Seek");
  ASSERT_EQ(seeks.size(), 1u);
  // 3725 = 1 * 3600 + 2 * 60 + 5, hence 01:02:05.
  EXPECT_NE(seeks[0].body.find("<Unit>REL_TIME</Unit><Target>01:02:05</Target>"), std::string::npos);
  EXPECT_EQ(renderer.position(), 3725);
}

TEST(CastSequence, SeeksOnlyFromFiveSecondsAndStopsAtTheFirstFailure) {
  // The threshold is inclusive: 4.99 sends no Seek and playback stays at 0, while exactly 5 is
  // sought.
  const std::pair<double, bool> positions[] = {{4.99, false}, {5, true}, {0, false}};
  for (auto [position, seeks] : positions) {
    FakeRenderer renderer;
    renderer.play({});
    model::Media media;
    media.Kind = "hls";
    media.CurrentTime = position;
    ASSERT_TRUE(castPlanned(background(), "http://127.0.0.1:1/s", "application/vnd.apple.mpegurl",
                            renderer.device(), media));
    EXPECT_EQ(renderer.requestsFor("Seek").size(), seeks ? 1u : 0u) << position;
    EXPECT_EQ(renderer.position(), seeks ? 5 : 0) << position;
  }

  FakeRenderer refusing;
  refusing.override("SetAVTransportURI", capture("soap-rygel/fault-illegal-mime.response.xml"));
  model::Media media;
  // A start position well above the threshold means a Seek would follow if the cast went on, so
  // its absence from the actions shows the stop. The refused-Seek case below reuses this media and
  // needs the position to seek at all.
  media.CurrentTime = 60;
  auto r = castPlanned(background(), "http://127.0.0.1:1/s", "video/mp2t", refusing.device(), media);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "DLNA_SOAP_ERROR");
  EXPECT_EQ(r.error().message(), "DLNA SetAVTransportURI 失败（HTTP 500）");
  EXPECT_EQ(util::dumpJson(*r.error().details()),
            R"({"action":"SetAVTransportURI","status":500,"upnpError":714})");
  // The 714 from the fault is read back through upnpErrorCode, so callers can compare with the
  // named constant instead of digging in the details.
  EXPECT_EQ(upnpErrorCode(r.error()), kUPnPIllegalMimeType);
  EXPECT_EQ(refusing.actions(), (std::vector<std::string>{"SetAVTransportURI"}));

  FakeRenderer noPlay;
  noPlay.override("Play", capture("soap/fault-play-no-uri.response.xml"));
  r = castPlanned(background(), "http://127.0.0.1:1/s", "video/mp4", noPlay.device(), media);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "DLNA Play 失败（HTTP 500）");
  // Error 501 ends the cast after one Play. Error 701 is the one that gets another try, as
  // PlayRefusedWhileLoadingIsTriedAgain shows.
  EXPECT_EQ(noPlay.actions(), (std::vector<std::string>{"SetAVTransportURI", "Play"}))
      << "501 is not retried";

  // A renderer that refuses every Seek still counts as a successful cast, after a bounded number of tries.
  FakeRenderer noSeek;
  noSeek.override("Seek", capture("soap-rygel/fault-seek-bad-unit.response.xml"));
  EXPECT_TRUE(castPlanned(background(), "http://127.0.0.1:1/s", "video/mp4", noSeek.device(), media));
  EXPECT_EQ(noSeek.requestsFor("Seek").size(), static_cast<std::size_t>(kStartSeekAttempts));
}

// The start position only takes once the renderer plays: gmediarender ignores a Seek sent right after Play,
// rygel refuses one while it is TRANSITIONING. The Seek waits for PLAYING and is read back and sent again
// until the renderer is there (for relayed media), within bounds; its outcome never fails the cast.
TEST(CastSequence, StartPositionWaitsForPlayingAndIsReadBack) {
  struct Case {
    std::string name;
    // Scripts how the renderer misbehaves: transitioningReads is how many state reads answer that
    // it is still loading, and ignoredSeeks is how many Seeks are accepted without moving the
    // position.
    FakeRenderer::Playback playback;
    std::size_t seeks;  // Seek requests expected
    double position;    // where the renderer plays afterwards
    std::string kind = "progressive";
  };
  // Above the five-second threshold, so a Seek is due in every row.
  constexpr double kTarget = 20;
  const auto attempts = static_cast<std::size_t>(kStartSeekAttempts);
  // In the row with two loading reads and two ignored Seeks, the third state read says PLAYING,
  // Seeks one and two are each followed by a position read that misses 20, and the third lands: 3
  // Seeks. A count of 1000 outlasts the attempts, so the renderer stays at 0 and the Seeks stop at
  // the maximum.
  const Case cases[] = {
      {"ready at once", {}, 1, kTarget},
      {"loading first", {.transitioningReads = 4}, 1, kTarget},
      {"ignores the first seek", {.ignoredSeeks = 1}, 2, kTarget},
      {"loading, then ignores two seeks", {.transitioningReads = 2, .ignoredSeeks = 2}, 3, kTarget},
      {"ignores every seek", {.ignoredSeeks = 1000}, attempts, 0},
      {"never plays", {.transitioningReads = 1000}, attempts, 0},
      // The renderer counts a live stream's position from where the proxy restarted it: no reading back.
      {"live stream, seek ignored", {.ignoredSeeks = 1}, 1, 0, "split"},
      {"live stream, loading first", {.transitioningReads = 2}, 1, kTarget, "hls-transcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRenderer renderer;
    renderer.play(c.playback);
    model::Media media;
    media.Kind = c.kind;
    media.CurrentTime = kTarget;
    const auto start = steady_clock::now();
    ASSERT_TRUE(castPlanned(background(), "http://127.0.0.1:1/s", "video/mp4", renderer.device(), media));
    EXPECT_LT(steady_clock::now() - start, kStartSeekBudget + std::chrono::seconds(5)) << "the seeking ends";
    EXPECT_EQ(renderer.requestsFor("Seek").size(), c.seeks);
    EXPECT_EQ(renderer.position(), c.position);

    // No Seek before the renderer said PLAYING (unless it never did), and every Seek but the last is
    // followed by a position read that did not find the target.
    auto actions = renderer.actions();
    auto firstSeek = std::find(actions.begin(), actions.end(), "Seek");
    ASSERT_NE(firstSeek, actions.end());
    const auto stateReads = std::count(actions.begin(), firstSeek, "GetTransportInfo");
    if (c.playback.transitioningReads < 1000) {
      // Each loading answer costs one read and the PLAYING answer one more: 4 loading reads make 5
      // before the first Seek.
      EXPECT_EQ(stateReads, c.playback.transitioningReads + 1);
    } else {
      // A renderer that does not become ready is polled until the wait runs out, so the exact
      // count depends on timing; two reads are enough to show polling.
      EXPECT_GE(stateReads, 2);
    }
    // Holds for the kinds in this table, where "progressive" is the one relayed kind and "split"
    // and "hls-transcode" are live.
    const bool live = c.kind != "progressive";
    const bool refused = c.playback.transitioningReads >= 1000;  // every Seek refused: nothing to read back
    // Both sides are booleans: position reads must occur for relayed media whose Seeks were
    // accepted, and must be absent for live or refused ones.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "GetPositionInfo") > 0, !live && !refused);
    for (auto it = firstSeek; it != actions.end() && !live; ++it) {
      // A Seek at the very end has no following action to look at.
      if (*it != "Seek" || std::next(it) == actions.end()) continue;
      // After a refused Seek the next action is the next Seek, with no position or state read in
      // between.
      EXPECT_EQ(*std::next(it), refused ? "Seek" : "GetPositionInfo");
    }
  }
}

TEST(CastSequence, StartPositionEndsWithTheContext) {
  FakeRenderer renderer;
  // Ignoring all Seeks keeps the retries running, so the cancel arrives while there is still work
  // to stop.
  renderer.play({.ignoredSeeks = 1000});
  model::Media media;
  media.Kind = "progressive";
  media.CurrentTime = 30;
  auto ctx = background().withCancel();
  std::thread canceller([&] {
    // Cancel once the renderer plays and the start position is under way (or after a while regardless).
    const auto until = steady_clock::now() + std::chrono::seconds(10);
    // The first state read comes after Play was answered, so the cancel can hit only the start
    // position and not the part whose failure fails the cast.
    while (renderer.requestsFor("GetTransportInfo").empty() && steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx.cancel();
  });
  const auto start = steady_clock::now();
  // EXPECT rather than ASSERT: an early return would destroy the thread before join, and
  // destroying a joinable std::thread ends the process.
  EXPECT_TRUE(castPlanned(ctx, "http://127.0.0.1:1/s", "video/mp4", renderer.device(), media));
  const auto took = steady_clock::now() - start;
  canceller.join();
  EXPECT_FALSE(renderer.requestsFor("GetTransportInfo").empty()) << "the start position waits for PLAYING";
  // Fewer Seeks than the maximum shows that the cancel ended the retries, not the attempt limit.
  EXPECT_LT(renderer.requestsFor("Seek").size(), static_cast<std::size_t>(kStartSeekAttempts));
  EXPECT_LT(took, kStartSeekBudget);
}

// rygel may refuse a Play sent right after SetAVTransportURI with 701: it is sent again a little later, a
// bounded number of times.
TEST(CastSequence, PlayRefusedWhileLoadingIsTriedAgain) {
  struct Case {
    int refusedPlays;
    bool casts;
  };
  // The cases sit on both sides of the limit: with kPlayAttempts - 1 refusals the last allowed
  // Play succeeds, and with kPlayAttempts refusals none does.
  for (const Case c :
       {Case{1, true}, Case{kPlayAttempts - 1, true}, Case{kPlayAttempts, false}, Case{1000, false}}) {
    SCOPED_TRACE(c.refusedPlays);
    FakeRenderer renderer;
    renderer.play({.refusedPlays = c.refusedPlays});
    model::Media media;
    media.Kind = "split";
    auto r = castPlanned(background(), "http://127.0.0.1:1/s", "video/mpeg", renderer.device(), media);
    const auto plays = renderer.requestsFor("Play").size();
    if (c.casts) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // The refused Plays plus the one that was accepted.
      EXPECT_EQ(plays, static_cast<std::size_t>(c.refusedPlays) + 1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(upnpErrorCode(r.error()), kUPnPTransitionNotAvailable);
      EXPECT_EQ(plays, static_cast<std::size_t>(kPlayAttempts));
    }
    // Between two Plays the renderer's state is read: one that already plays is not asked again.
    auto actions = renderer.actions();
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < actions.size(); ++i) {
      if (actions[i] == "Play") {
        EXPECT_NE(actions[i + 1], "Play");
      }
    }
  }

  // A renderer that refuses a redundant Play because it already plays: the cast succeeds.
  FakeRenderer playing;
  // All Plays are refused here, so success can come only from the state read, where the fake
  // reports PLAYING by default.
  playing.override("Play", dlnatest::upnpFault(701, "Transition not available"));
  model::Media media;
  media.Kind = "progressive";
  ASSERT_TRUE(castPlanned(background(), "http://127.0.0.1:1/s", "video/mp4", playing.device(), media));
  // The single state read after the refused Play settles it: no second Play is sent, and no Seek,
  // since no start position was set.
  EXPECT_EQ(playing.actions(), (std::vector<std::string>{"SetAVTransportURI", "Play", "GetTransportInfo"}));
}

}  // namespace
}  // namespace marrowlight::dlna
