// The pure parts of SOAP control and casting: escaping, envelopes, argument order, times, the status answer
// parsers (fed with real renderers' answers), the TransportStatus JSON form, and DIDL-Lite metadata.
#include "dlna/soap.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "dlna/cast.hpp"
#include "dlna/xml_util.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight::dlna {
namespace {

// Returns just the body of the captured reply, because the parsers under test take the XML
// document and not a whole HTTP message.
std::string captureBody(const std::string& name) {
  return dlnatest::replyFromCapture(
             dlnatest::readFile(testing::sharedDir() + "/peers/renderer/fixtures/" + name))
      .body;
}

TEST(EscapeText, FollowsTheTable) {
  struct Case {
    std::string in, out;
  };
  // Adjacent literals stop a hex escape from swallowing the next letter: "\x01b" would be the
  // single byte 0x1B. The explicit lengths matter too: without the 1, the NUL case would be an
  // empty string. Each bad byte gives one U+FFFD (EF BF BD), so the two bytes of the cut sequence
  // become six, while U+FFFE, well-formed as UTF-8, is replaced once as a whole.
  const Case cases[] = {
      {"plain ascii 123", "plain ascii 123"},
      {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"客厅 ✓ 😀", "客厅 ✓ 😀"},
      {std::string("a\x01" "b\x1f", 4), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},        // control characters
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                                          // U+FFFE
      {"x\xFFy", "x\xEF\xBF\xBDy"},                                              // stray byte
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // cut sequence: one per byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // UTF-16 surrogate
      {std::string("\0", 1), "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(xml::escapeText(c.in), c.out) << c.in;
}

TEST(SOAPEnvelope, IsWrittenExactly) {
  // The arguments are given in another order than the elements expected. Sorting by name would put
  // Target before Unit, so InstanceID, Unit, Target shows that Seek has a fixed order of its own.
  // The adjacent raw strings join without line breaks, so the envelope is a single line.
  EXPECT_EQ(soapEnvelope("urn:schemas-upnp-org:service:AVTransport:1", "Seek",
                         {{"Target", "00:01:00"}, {"Unit", "REL_TIME"}, {"InstanceID", "0"}}),
            R"(<?xml version="1.0" encoding="utf-8"?>)"
            R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
            R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)"
            R"(<s:Body><u:Seek xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">)"
            R"(<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>00:01:00</Target>)"
            R"(</u:Seek></s:Body></s:Envelope>)");
  // Values are escaped, empty values give empty elements; the service type is written as it is.
  EXPECT_EQ(soapEnvelope("t&t", "X", {{"A", "x & <y>\n"}, {"B", ""}}),
            R"(<?xml version="1.0" encoding="utf-8"?>)"
            R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
            R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)"
            R"(<s:Body><u:X xmlns:u="t&t"><A>x &amp; &lt;y&gt;&#xA;</A><B></B></u:X></s:Body></s:Envelope>)");
}

TEST(OrderedSOAPParameterKeys, FixedOrderThenSorted) {
  using Keys = std::vector<std::string>;
  // InstanceID and Speed come first from Play's fixed list; the names it doesn't hold follow
  // sorted, Alpha before Zeta, whatever order they were passed in.
  EXPECT_EQ(orderedSOAPParameterKeys("Play", {{"Zeta", ""}, {"Speed", ""}, {"Alpha", ""}, {"InstanceID", ""}}),
            (Keys{"InstanceID", "Speed", "Alpha", "Zeta"}));
  // Sorting alone would put InstanceID last here, so this holds only while the action has its
  // fixed list. The same goes for SetVolume below.
  EXPECT_EQ(orderedSOAPParameterKeys("SetAVTransportURI",
                                     {{"CurrentURIMetaData", ""}, {"CurrentURI", ""}, {"InstanceID", ""}}),
            (Keys{"InstanceID", "CurrentURI", "CurrentURIMetaData"}));
  EXPECT_EQ(orderedSOAPParameterKeys("SetVolume", {{"DesiredVolume", ""}, {"Channel", ""}, {"InstanceID", ""}}),
            (Keys{"InstanceID", "Channel", "DesiredVolume"}));
  // Missing fixed names are skipped; sorting is by byte (upper case before lower case, UTF-8 last).
  EXPECT_EQ(orderedSOAPParameterKeys("Seek", {{"Target", ""}, {"b", ""}, {"B", ""}, {"\xC3\xA9", ""}}),
            (Keys{"Target", "B", "b", "\xC3\xA9"}));
  // An action without a fixed list is sorted throughout, so even InstanceID gets no precedence and
  // A goes ahead of it.
  EXPECT_EQ(orderedSOAPParameterKeys("GetPositionInfo", {{"InstanceID", ""}, {"A", ""}}), (Keys{"A", "InstanceID"}));
  EXPECT_EQ(orderedSOAPParameterKeys("play", {{"Speed", ""}, {"InstanceID", ""}}), (Keys{"InstanceID", "Speed"}));
}

TEST(Durations, FormatAndParse) {
  // Fractions are cut, not rounded: 3725.9 becomes 3725 = 1 * 3600 + 2 * 60 + 5, hence 01:02:05.
  // Hours run on past 24 (90061 gives 25:01:01) and may take more than two digits. Negative values
  // and NaN give zero, and huge ones stop at 1e15 seconds, which is 277777777777:46:40.
  const std::pair<double, const char*> formats[] = {
      {0, "00:00:00"},        {3725.9, "01:02:05"},    {59.99, "00:00:59"},  {90061, "25:01:01"},
      {-3, "00:00:00"},       {-0.5, "00:00:00"},      {5400.9, "01:30:00"}, {360000, "100:00:00"},
      {std::nan(""), "00:00:00"}, {1e300, "277777777777:46:40"},
  };
  for (auto [seconds, text] : formats) EXPECT_EQ(formatDuration(seconds), text) << seconds;

  // Unusable text gives 0, so a caller can't tell it from a real position of zero. Exactly three
  // fields are needed. Each is read as a signed decimal number, so "1:-1:00" is 3600 - 60 = 3540
  // and "1e1:00:00" is ten hours, but hex, inf and nan are refused. White space is accepted around
  // the whole text, not inside it as in "1: 02:03".
  const std::pair<const char*, double> parses[] = {
      {"0:01:02.500", 62.5}, {"01:02:05", 3725},  {" 0:00:04.593\n", 4.593}, {"0:01:00.000", 60},
      {"100:00:00", 360000}, {"+1:00:00", 3600},  {"1:-1:00", 3540},         {"NOT_IMPLEMENTED", 0},
      {"", 0},               {"1:02", 0},         {"1:02:03:04", 0},         {"a:b:c", 0},
      {"1:02:x", 0},         {"1: 02:03", 0},     {"1:02:03s", 0},           {"inf:00:00", 0},
      {"nan:00:00", 0},      {"0x10:00:00", 0},   {"1e1:00:00", 36000},      {"::", 0},
  };
  for (auto [text, seconds] : parses) EXPECT_DOUBLE_EQ(parseDuration(text), seconds) << text;
}

TEST(StatusAnswers, ParseRealRenderersAnswers) {
  struct Case {
    const char* file;
    const char* state;
  };
  // The folders hold captures from different renderers, and the state must come out as the same
  // plain word from both.
  for (const Case& c : {Case{"soap/GetTransportInfo-playing.response.xml", "PLAYING"},
                        Case{"soap/GetTransportInfo-paused.response.xml", "PAUSED_PLAYBACK"},
                        Case{"soap/GetTransportInfo-stopped.response.xml", "STOPPED"},
                        Case{"soap-rygel/GetTransportInfo-playing.response.xml", "PLAYING"}}) {
    auto info = parseTransportInfo(captureBody(c.file));
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(info.has_value()) << c.file << ": " << info.error().message();
    EXPECT_EQ(info->CurrentTransportState, c.state) << c.file;
    EXPECT_EQ(info->CurrentTransportStatus, "OK") << c.file;
  }
  auto pos = parsePositionInfo(captureBody("soap/GetPositionInfo.response.xml"));
  ASSERT_TRUE(pos.has_value());
  // Times stay the text the renderer sent, with its single hour digit; turning them into seconds
  // is left to parseDuration, as the Rygel answer below shows.
  EXPECT_EQ(pos->RelTime, "0:00:02");
  EXPECT_EQ(pos->TrackDuration, "0:01:00");
  EXPECT_EQ(pos->TrackURI, "http://10.77.0.1:8000/test.mp4");
  pos = parsePositionInfo(captureBody("soap-rygel/GetPositionInfo.response.xml"));
  ASSERT_TRUE(pos.has_value());
  EXPECT_DOUBLE_EQ(parseDuration(pos->RelTime), 13.568);

  // A fault or an unrelated document parses, with empty values; only broken XML fails.
  auto fault = parseTransportInfo(captureBody("soap/fault-play-no-uri.response.xml"));
  // A value therefore means only that the XML was well-formed. Code that needs a real answer has
  // to look at the state as well, which is empty for a fault.
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->CurrentTransportState, "");
  // Elements left open count as broken XML, and so does an empty body; both give an error instead
  // of empty fields.
  EXPECT_FALSE(parseTransportInfo("<s:Envelope><s:Body>").has_value());
  EXPECT_FALSE(parsePositionInfo("").has_value());
  EXPECT_FALSE(parsePositionInfo("<html>Bad Request").has_value());
}

TEST(UPnPErrorCode, ReadFromFaults) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<int> code;
  };
  // Only a whole number inside the fault's errorCode element counts: white space around it is
  // dropped, "71x" is refused rather than read as 71, and the 415 in the HTML page isn't picked
  // up. Bodies that are not XML give no code instead of an error, so callers have a single
  // "unknown" case to handle.
  const Case cases[] = {
      {"rygel, illegal MIME type", captureBody("soap-rygel/fault-illegal-mime.response.xml"), 714},
      {"rygel, transition not available", captureBody("soap-rygel/fault-pause-while-stopped.response.xml"),
       701},
      {"gmediarender, one code for all", captureBody("soap/fault-play-no-uri.response.xml"), 501},
      {"white space around the code",
       "<Envelope><Body><Fault><detail><UPnPError><errorCode> 716 </errorCode></UPnPError></detail></Fault>"
       "</Body></Envelope>",
       716},
      {"not a number",
       "<Envelope><Body><Fault><detail><UPnPError><errorCode>71x</errorCode></UPnPError></detail></Fault>"
       "</Body></Envelope>",
       std::nullopt},
      {"no code", "<Envelope><Body><Fault><faultstring>UPnPError</faultstring></Fault></Body></Envelope>",
       std::nullopt},
      {"an answer, not a fault", captureBody("soap/Play.response.xml"), std::nullopt},
      {"HTML", "<html><body>415</body></html>", std::nullopt},
      {"empty", "", std::nullopt},
      {"not XML", "\x01garbage", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseUPnPErrorCode(c.body), c.code) << c.name;

  // The code is taken from "upnpError" in the details, and only under DLNA_SOAP_ERROR: the same
  // details under another error code give nothing. The HTTP status is no substitute either, so 500
  // without "upnpError" gives no code.
  util::Json details = {{"action", "Play"}, {"status", 500}, {"upnpError", 701}};
  EXPECT_EQ(upnpErrorCode(util::Error::app("DLNA_SOAP_ERROR", "x", details)), 701);
  EXPECT_EQ(upnpErrorCode(util::Error::app("OTHER_ERROR", "x", details)), std::nullopt);
  EXPECT_EQ(upnpErrorCode(util::Error::app("DLNA_SOAP_ERROR", "x", {{"action", "Play"}, {"status", 500}})),
            std::nullopt);
  EXPECT_EQ(upnpErrorCode(util::Error("plain")), std::nullopt);
}

TEST(TransportStatus, JSONForm) {
  TransportStatus s;
  // Times are written even when zero, while trackUrl and requestedPosition are left out until they
  // are set. Comparing the dumped text also pins the order of the keys.
  EXPECT_EQ(util::dumpJson(toJson(s)), R"({"state":"UNKNOWN","status":"UNKNOWN","currentTime":0,"duration":0})");
  // The values are assigned by position, so reordering the struct's fields would change what this
  // line means, and two fields of the same type could swap unnoticed by the compiler.
  s = {"PLAYING", "OK", 12.5, 600, "http://10.77.0.1:38571/stream/abc", 30};
  EXPECT_EQ(util::dumpJson(toJson(s)),
            R"({"state":"PLAYING","status":"OK","currentTime":12.5,"duration":600,)"
            R"("trackUrl":"http://10.77.0.1:38571/stream/abc","requestedPosition":30})");
}

TEST(DIDLMetadata, IsWrittenExactly) {
  // The title and the URL are both escaped, so "&b=2" appears as "&amp;b=2". The duration drops
  // the fraction and then gets a fixed ".000": 5400.9 becomes 01:30:00.000.
  EXPECT_EQ(didlMetadata("Tom & Jerry", "http://10.77.0.1:38571/stream/t?a=1&b=2", "video/mp4", "progressive",
                         5400.9),
            R"(<?xml version="1.0" encoding="UTF-8"?>)"
            R"(<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" )"
            R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">)"
            R"(<item id="0" parentID="0" restricted="1"><dc:title>Tom &amp; Jerry</dc:title>)"
            R"(<upnp:class>object.item.videoItem</upnp:class>)"
            R"(<res protocolInfo="http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;)"
            R"(DLNA.ORG_FLAGS=01700000000000000000000000000000" duration="01:30:00.000">)"
            R"(http://10.77.0.1:38571/stream/t?a=1&amp;b=2</res></item></DIDL-Lite>)");
  // An empty title falls back to a default name, and a duration of zero, like the negative one
  // below, leaves out the attribute instead of claiming a length of 00:00:00. The kind matters as
  // well: "capture" gives OP=00 where "progressive" gave OP=01.
  const std::string empty = didlMetadata("", "u", "video/mpeg", "capture", 0);
  EXPECT_NE(empty.find("<dc:title>Marrowlight</dc:title>"), std::string::npos);
  EXPECT_NE(empty.find(R"(http-get:*:video/mpeg:DLNA.ORG_OP=00;)"), std::string::npos);
  EXPECT_EQ(empty.find("duration="), std::string::npos);
  EXPECT_EQ(didlMetadata("x", "u", "t", "", -1).find("duration="), std::string::npos);
  // Only a truly empty title is replaced; one made of spaces is kept as it is.
  EXPECT_NE(didlMetadata("  ", "u", "t", "", 0).find("<dc:title>  </dc:title>"), std::string::npos);
  // The MIME type stands inside a quoted attribute, where a bare quote would end protocolInfo
  // early.
  EXPECT_NE(didlMetadata("x", "u", "a\"b", "", 0).find("http-get:*:a&#34;b:"), std::string::npos);
}

// Seeded damage to real answers: the parsers return a value or an error and never crash; both parsers agree
// on whether a document is well-formed, and times read from damaged answers stay finite.
TEST(StatusAnswers, FuzzedAnswersNeverCrash) {
  const std::string seeds[] = {captureBody("soap/GetTransportInfo-playing.response.xml"),
                               captureBody("soap/GetPositionInfo.response.xml"),
                               captureBody("soap-rygel/GetPositionInfo.response.xml"),
                               captureBody("soap/fault-play-no-uri.response.xml")};
  // The fixed seed makes a failing iteration come back when the same build runs again.
  std::mt19937 rng(77);
  int parsedCount = 0;
  for (int i = 0; i < testing::fuzzIterations(); ++i) {
    std::string doc = seeds[i % std::size(seeds)];
    // Makes one to four edits. The check for an empty document is needed because erasing can
    // remove everything, and the modulo by doc.size() would then divide by zero.
    for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n && !doc.empty(); ++e) {
      std::size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0: doc[at] = static_cast<char>(rng() % 256); break;
        // The count may reach past the end; erase then stops at the end, and "at" itself is always
        // inside the document.
        case 1: doc.erase(at, 1 + rng() % 16); break;
        // Inserts one to three copies of a single character. The literal holds exactly seven, so
        // the modulo must change along with it; otherwise new ones are never picked or the
        // terminating NUL is.
        default: doc.insert(at, std::string(1 + rng() % 3, "<>&:/\"\xff"[rng() % 7])); break;
      }
    }
    auto info = parseTransportInfo(doc);
    auto pos = parsePositionInfo(doc);
    EXPECT_EQ(info.has_value(), pos.has_value());
    if (pos) {
      ++parsedCount;
      const double t = parseDuration(pos->RelTime);
      EXPECT_TRUE(std::isfinite(t));
    }
  }
  // Guards against an empty pass: if every damaged document failed to parse, the check on finite
  // times would never have run.
  EXPECT_GT(parsedCount, 0);
}

}  // namespace
}  // namespace marrowlight::dlna
