// Device descriptions: the local-network guard, control-URL resolution, encoding normalisation, renderer
// selection and the Device record built from real renderers' documents and from hand-made edge cases.
#include "dlna/description.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/test_paths.hpp"
#include "util/utf8.hpp"

namespace marrowlight::dlna {
namespace {

using dlnatest::readFile;

std::string fixture(const std::string& name) {
  return readFile(testing::sharedDir() + "/peers/renderer/fixtures/" + name);
}

// A refused address is recorded with EXPECT and the test goes on with an empty URL, since the
// ASSERT macros of GoogleTest work only in functions that return void.
boost::urls::url parsed(const std::string& text) {
  auto u = validateDeviceURL(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? *u : boost::urls::url();
}

// The same address goes in twice, as a checked URL and as the text it came from. A test where the
// two must differ, such as one with white space around the location, calls deviceFromDescription
// itself.
util::Result<model::Device> fromDocument(const std::string& location, const std::string& body) {
  return deviceFromDescription(parsed(location), location, body);
}

// A description with one device tree written inline; `inner` goes inside the root element.
std::string document(const std::string& inner, const std::string& declaration = R"(<?xml version="1.0"?>)") {
  return declaration + R"(<root xmlns="urn:schemas-upnp-org:device-1-0">)" + inner + "</root>";
}

// Both strings go into the XML unescaped, so a "&" or "<" in them would change the markup instead
// of the text.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
}

constexpr const char* kAVT1 = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRC1 = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr const char* kRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr const char* kServer = "urn:schemas-upnp-org:device:MediaServer:1";
// The path has a directory and a file name, so that "ctl" (giving /dev/ctl) and "/ctl" (giving
// /ctl) lead to different control URLs.
constexpr const char* kLocation = "http://192.168.1.20:8080/dev/desc.xml";

TEST(ValidateDeviceURL, AcceptsOnlyLocalAddresses) {
  struct Case {
    const char* url;
    const char* code;  // "" = accepted
  };
  const Case cases[] = {
      {"http://10.77.0.2:49494/description.xml", ""},
      {"https://192.168.1.5/", ""},
      {"HTTP://10.0.0.1/", ""},
      {"http://172.16.0.1/", ""},
      {"http://172.31.255.255/", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://169.254.10.1/", ""},
      {"http://tv.local/", ""},
      {"http://TV.LOCAL:1400/x", ""},
      {"http://localhost/", ""},
      {"http://[fe80::1]/", ""},
      {"http://[fd00::1]:80/", ""},
      {"http://[fc12::1]/", ""},
      {"http://[::1]/", ""},
      {"http://[::ffff:10.0.0.1]/", ""},
      {"http://172.32.0.1/", "UNSAFE_DEVICE_URL"},
      {"http://172.15.0.1/", "UNSAFE_DEVICE_URL"},
      {"http://tv.lan/", "UNSAFE_DEVICE_URL"},
      {"http://tv.local.evil.com/", "UNSAFE_DEVICE_URL"},
      {"http://192.0.2.1/", "UNSAFE_DEVICE_URL"},
      {"http://0.0.0.0/", "UNSAFE_DEVICE_URL"},
      {"http://100.64.0.1/", "UNSAFE_DEVICE_URL"},
      {"http://224.0.0.1/", "UNSAFE_DEVICE_URL"},
      {"http://8.8.8.8/", "UNSAFE_DEVICE_URL"},
      {"http://[2001:db8::1]/", "UNSAFE_DEVICE_URL"},
      {"http://[::ffff:8.8.8.8]/", "UNSAFE_DEVICE_URL"},
      {"http://[fec0::1]/", "UNSAFE_DEVICE_URL"},
      {"ftp://10.0.0.1/", "INVALID_URL"},
      {"file:///etc/passwd", "INVALID_URL"},
      {"http:///path", "INVALID_URL"},
      {"/description.xml", "INVALID_URL"},
      {"", "INVALID_URL"},
      {"not a url", "INVALID_URL"},
      {"http://10.0.0.1/a b", "INVALID_URL"},
  };
  for (const Case& c : cases) {
    auto r = validateDeviceURL(c.url);
    if (std::string(c.code).empty()) {
      // What is streamed after an expectation is evaluated only when it fails, so error() is not
      // called on a result that holds a URL.
      EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error().message();
    } else {
      // An ASSERT, because the next line reads the error, which exists only if the address was
      // refused.
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().code(), c.code) << c.url;
    }
  }
  // The full texts are compared here, one for each code, so a change of wording in either fails
  // this test.
  EXPECT_EQ(validateDeviceURL("ftp://x/").error().message(), "设备控制地址无效");
  EXPECT_EQ(validateDeviceURL("http://8.8.8.8/").error().message(), "设备控制地址不在本地网络");
}

TEST(IsPrivateIP, TakesFourOrSixteenBytes) {
  const std::uint8_t v4[] = {192, 168, 0, 1};
  const std::uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 20, 0, 1};
  const std::uint8_t notMapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};  // IPv4-compatible, not mapped
  const std::uint8_t three[] = {10, 0, 0};
  const std::uint8_t unspecified[16] = {};
  EXPECT_TRUE(isPrivateIP(v4));
  EXPECT_TRUE(isPrivateIP(mapped));
  EXPECT_FALSE(isPrivateIP(notMapped));
  EXPECT_FALSE(isPrivateIP(three));
  EXPECT_FALSE(isPrivateIP(unspecified));
}

TEST(ResolveDeviceControlURL, ResolvesLikeABrowserAndRescuesMalformedPaths) {
  // The base path is /dev/desc.xml, so each form of reference shows: "/ctl/avt" replaces the whole
  // path, "ctl/avt" only the part after the last slash, "../avt" also drops "dev", and "?x=1"
  // keeps the path and adds a query.
  auto base = parsed("http://10.0.0.5:8080/dev/desc.xml");
  struct Case {
    const char* raw;
    const char* want;  // prefix "!" = error text
  };
  const Case cases[] = {
      {"/ctl/avt", "http://10.0.0.5:8080/ctl/avt"},
      {"ctl/avt", "http://10.0.0.5:8080/dev/ctl/avt"},
      {"../avt", "http://10.0.0.5:8080/avt"},
      {"?x=1", "http://10.0.0.5:8080/dev/desc.xml?x=1"},
      {" \t/ctl\n", "http://10.0.0.5:8080/ctl"},
      {"http://10.0.0.6:9/a", "http://10.0.0.6:9/a"},
      {"//10.0.0.7/b", "http://10.0.0.7/b"},
      {"upnp control/a b", "http://10.0.0.5:8080/upnp%20control/a%20b"},
      {"///ctl%zz", "!"},
      {"/ctl%zz", "http://10.0.0.5:8080/ctl%25zz"},
      {"http://x y/", "!"},
      {"", "!device control URL is empty"},
      {"   ", "!device control URL is empty"},
  };
  for (const Case& c : cases) {
    auto r = resolveDeviceControlURL(base, c.raw);
    std::string want = c.want;
    if (want.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.raw << " gave " << r->buffer();
      // A bare "!" asks for an error with some text but leaves the wording open; with more behind
      // it, the text must match exactly.
      if (want.size() > 1) {
        EXPECT_EQ(r.error().message(), want.substr(1));
      }
      EXPECT_FALSE(r.error().message().empty());
    } else {
      ASSERT_TRUE(r.has_value()) << c.raw << ": " << r.error().message();
      EXPECT_EQ(r->buffer(), want) << c.raw;
    }
  }
}

// `utf8` in UTF-16 (`bytesPerUnit` 2) or UTF-32 (4), big or little endian, with or without a byte order mark.
std::string wide(std::string_view utf8, int bytesPerUnit, bool bigEndian, bool bom) {
  // Holds code units rather than characters: in UTF-16 a character from U+10000 up takes two
  // entries. The second loop can then write each entry with the same number of bytes.
  std::vector<char32_t> units;
  // The mark goes through the byte loop like the other units, so it comes out in the chosen order:
  // FF FE for little-endian UTF-16, FE FF for big-endian.
  if (bom) units.push_back(0xFEFF);
  while (!utf8.empty()) {
    const util::Utf8Char c = util::decodeUtf8(utf8);
    EXPECT_GT(c.size, 0u) << "test text is not UTF-8";
    // EXPECT does not stop the function, and with size 0 nothing would be removed from the text,
    // so without this break the loop would run for ever.
    if (c.size == 0) break;
    utf8.remove_prefix(c.size);
    // A surrogate pair carries the value less 0x10000 in two halves of ten bits. For U+1D11E that
    // is 0xD11E: the upper bits are 0x34 and the lower ones 0x11E, giving D834 DD1E.
    if (bytesPerUnit == 2 && c.value >= 0x10000) {
      units.push_back(0xD800 + ((c.value - 0x10000) >> 10));
      units.push_back(0xDC00 + ((c.value - 0x10000) & 0x3FF));
    } else {
      units.push_back(c.value);
    }
  }
  std::string out;
  for (char32_t u : units) {
    for (int k = 0; k < bytesPerUnit; ++k) {
      // Big endian writes the highest byte first: with two bytes per unit the shifts are 8 and 0,
      // so "a" gives 00 61. Little endian takes 0 and then 8, giving 61 00.
      const int shift = 8 * (bigEndian ? bytesPerUnit - 1 - k : k);
      out += static_cast<char>((u >> shift) & 0xFF);
    }
  }
  return out;
}

// Whole documents are compared, not just the names in them, so these checks also show that nothing
// but the encoding attribute and the character bytes is changed.
TEST(NormalizeDeviceXML, DeclaresUTF8AndReadsTheDeclaredEncoding) {
  // Latin-1 "Salle à manger" with a declared ISO-8859-1 encoding.
  std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>Salle \xE0 manger</a>";
  EXPECT_EQ(normalizeDeviceXML(latin1), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>Salle à manger</a>");
  // UTF-16 comes out as the same document in UTF-8, without its byte order mark.
  const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>客厅 𝄞</a>";
  EXPECT_EQ(normalizeDeviceXML(wide(text, 2, false, true)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>客厅 𝄞</a>");
  // Unpaired surrogates and an odd final byte become U+FFFD.
  std::string broken = wide("<a>", 2, true, true) + std::string("\xD8\x00\x00x\xDC\x00", 6) +
                       wide("</a>", 2, true, false) + std::string(1, '\0');
  // The first stray unit is D800, a high surrogate followed by "x"; the second is DC00, a low one
  // with no high one before it. The length 6 is passed because the literal holds NUL bytes. The
  // single NUL at the end is half a unit and still leaves a mark, even behind the root element.
  EXPECT_EQ(normalizeDeviceXML(broken), "<a>\uFFFDx\uFFFD</a>\uFFFD");
  // Valid UTF-8 stays as it is, even next to a rewritten declaration in other letter case and quotes.
  std::string chinese = "<?xml version='1.0' ENCODING = 'gb2312'?><a>客厅电视</a>";
  // The declared gb2312 is not applied, since the bytes already form valid UTF-8. The encoding
  // attribute is written anew in lower case, with double quotes and no spaces around "=", while
  // the version keeps its single quotes.
  EXPECT_EQ(normalizeDeviceXML(chinese), "<?xml version='1.0' encoding=\"UTF-8\"?><a>客厅电视</a>");
  // One broken byte turns every non-ASCII byte, valid ones included, into '?'.
  EXPECT_EQ(normalizeDeviceXML("<a>电\xFF</a>"), "<a>" + std::string(4, '?') + "</a>");
}

// The friendly name of a renderer whose description is in UTF-16, UTF-32 or the 8-bit set it declares.
TEST(Describe, ReadsTheNameInTheDocumentsEncoding) {
  // Escaped bytes in `name` are put in as they stand, which is how the 8-bit cases are made. Only
  // a body that is valid UTF-8 may then be passed to wide(), which fails the test on other text.
  auto body = [](const std::string& declaration, const std::string& name) {
    return document("<device><deviceType>" + std::string(kRenderer) + "</deviceType><friendlyName>" + name +
                        "</friendlyName><serviceList>" + service(kAVT1, "/avt") + "</serviceList></device>",
                    declaration);
  };
  auto declaring = [](const std::string& encoding) {
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>";
  };
  // The last character of the name lies above U+FFFF, so the UTF-16 cases need a surrogate pair to
  // come through. UTF-32 has a body of its own because the declaration inside must name the
  // encoding that is sent.
  const std::string utf16 = body(declaring("UTF-16"), "客厅电视 𝄞");
  const std::string utf32 = body(declaring("UTF-32"), "客厅电视 𝄞");
  struct Case {
    const char* what;
    std::string body;
    const char* want;
  };
  // In the "declaration only" cases the byte order has to come from the bytes themselves: "<?"
  // arrives as 3C 00 3F 00 or as 00 3C 00 3F. The case with B2 74 needs GB2312 to be read as its
  // superset GBK, since in GB2312 both bytes of a character are 0xA1 or above.
  const Case cases[] = {
      {"UTF-16LE with BOM", wide(utf16, 2, false, true), "客厅电视 𝄞"},
      {"UTF-16BE with BOM", wide(utf16, 2, true, true), "客厅电视 𝄞"},
      {"UTF-16LE, declaration only", wide(utf16, 2, false, false), "客厅电视 𝄞"},
      {"UTF-16BE, declaration only", wide(utf16, 2, true, false), "客厅电视 𝄞"},
      {"UTF-16LE with BOM, no declaration", wide(body("", "客厅"), 2, false, true), "客厅"},
      {"UTF-32LE with BOM", wide(utf32, 4, false, true), "客厅电视 𝄞"},
      {"UTF-32BE, declaration only", wide(utf32, 4, true, false), "客厅电视 𝄞"},
      {"ISO-8859-1", body(declaring("ISO-8859-1"), "Wohnzimmer Fernseher \xE4"), "Wohnzimmer Fernseher ä"},
      {"latin1, single quotes", body("<?xml version='1.0' encoding='latin1' ?>", "T\xE9l\xE9"), "Télé"},
      {"GB2312", body(declaring("GB2312"), "\xBF\xCD\xCC\xFC\xB5\xE7\xCA\xD3"), "客厅电视"},
      {"GB2312 holding a GBK character", body(declaring("gb2312"), "\xB2\x74\xBF\xCD"), "瞭客"},
      {"GBK", body(declaring("GBK"), "\xBF\xCD\xCC\xFC"), "客厅"},
      {"Big5", body(declaring("Big5"), "\xAB\xC8\xC6\x55"), "客廳"},
      {"windows-1252", body(declaring("windows-1252"), "Caf\xE9 \x80"), "Café €"},
      // Best effort where the bytes cannot be read as declared: every non-ASCII byte becomes '?'.
      {"unknown set", body(declaring("x-unknown-set"), "Wohnzimmer \xE4"), "Wohnzimmer ?"},
      {"bytes not valid GB2312", body(declaring("GB2312"), "TV \xFF\xFF"), "TV ??"},
      {"UTF-8 declared, Latin-1 sent", body(declaring("UTF-8"), "Caf\xE9"), "Caf?"},
      {"nothing declared, Latin-1 sent", body("", "Caf\xE9"), "Caf?"},
      {"UTF-16 declared, 8-bit sent", body(declaring("UTF-16"), "Caf\xE9"), "Caf?"},
      // Valid UTF-8 stays UTF-8 whatever the declaration says.
      {"GB2312 declared, UTF-8 sent", body(declaring("GB2312"), "客厅电视"), "客厅电视"},
      {"ISO-8859-1 declared, UTF-8 sent", body(declaring("ISO-8859-1"), "Télé"), "Télé"},
  };
  for (const Case& c : cases) {
    auto d = fromDocument(kLocation, c.body);
    if (!d) {
      // Recorded and skipped rather than asserted, so that one encoding that cannot be read does
      // not hide the results of the cases after it.
      ADD_FAILURE() << c.what << ": " << d.error().message();
      continue;
    }
    EXPECT_EQ(d->Name, c.want) << c.what;
    // The control URL stands behind the name in the document, so this shows that the markup after
    // the re-encoded characters came through whole.
    EXPECT_EQ(d->AVTransport.ControlURL, "http://192.168.1.20:8080/avt") << c.what;
  }
}

TEST(Describe, BuildsTheDeviceFromGmediarendersDescription) {
  const std::string location = "http://10.77.0.2:49494/description.xml";
  auto d = fromDocument(location, fixture("description.xml"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->ID, "uuid:6a2c1b1e-0000-4000-8000-00000000a001");
  EXPECT_EQ(d->Name, "PeerTV");
  EXPECT_EQ(d->Manufacturer, "Ivo Clarysse, Henner Zeller");
  EXPECT_EQ(d->Model, "gmediarender");
  // The address is the host alone, without the port, whereas Location keeps the text that was
  // passed in.
  EXPECT_EQ(d->Address, "10.77.0.2");
  EXPECT_EQ(d->Location, location);
  EXPECT_EQ(d->AVTransport, (model::Service{kAVT1, "http://10.77.0.2:49494/upnp/control/rendertransport1"}));
  ASSERT_TRUE(d->RenderingControl.has_value());
  EXPECT_EQ(*d->RenderingControl, (model::Service{kRC1, "http://10.77.0.2:49494/upnp/control/rendercontrol1"}));
}

TEST(Describe, BuildsTheDeviceFromRygelsOneLineV2Description) {
  const std::string location = "http://10.77.0.2:49495/bb364ce4-a850-42fc-a647-929577cd42a8.xml";
  auto d = fromDocument(location, fixture("rygel-description.xml"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->ID, "uuid:bb364ce4-a850-42fc-a647-929577cd42a8");
  EXPECT_EQ(d->Name, "PeerRygel");
  EXPECT_EQ(d->Model, "Rygel");
  // The type keeps its version 2. A service of that version is accepted as a transport just like
  // version 1, and the record holds the type the device gave.
  EXPECT_EQ(d->AVTransport, (model::Service{"urn:schemas-upnp-org:service:AVTransport:2",
                                            "http://10.77.0.2:49495/Control/Playbin/RygelAVTransport"}));
  EXPECT_EQ(d->RenderingControl->ControlURL, "http://10.77.0.2:49495/Control/Playbin/RygelRenderingControl");
}

// Three documents fix the order of preference: an embedded renderer is taken before a root of
// another type, even if that root has AVTransport too, and a device that is no renderer is used
// only when there is no renderer to take.
TEST(Describe, ChoosesTheEmbeddedRenderer) {
  const std::string renderer = "<device><deviceType>" + std::string(kRenderer) +
                               "</deviceType><friendlyName>Inner</friendlyName><UDN>uuid:inner</UDN><serviceList>" +
                               service(kAVT1, "/inner/avt") + "</serviceList></device>";
  // A media server root without AVTransport: the embedded renderer and its own name.
  auto d = fromDocument(kLocation, document("<device><deviceType>" + std::string(kServer) +
                                            "</deviceType><friendlyName>Outer</friendlyName><UDN>uuid:outer</UDN>"
                                            "<deviceList>" + renderer + "</deviceList></device>"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Name, "Inner");
  EXPECT_EQ(d->ID, "uuid:inner");
  EXPECT_EQ(d->AVTransport.ControlURL, "http://192.168.1.20:8080/inner/avt");

  // A root with AVTransport that is no renderer still loses to an embedded renderer; an empty name and
  // UDN of the chosen device fall back to the root's.
  const std::string unnamed = "<device><deviceType>" + std::string(kRenderer) +
                              "</deviceType><friendlyName>  </friendlyName><serviceList>" +
                              service(kAVT1, "/inner/avt") + "</serviceList></device>";
  d = fromDocument(kLocation, document("<device><deviceType>urn:x:device:Basic:1</deviceType>"
                                       "<friendlyName> Outer </friendlyName><UDN>uuid:outer</UDN><serviceList>" +
                                       service(kAVT1, "/outer/avt") + "</serviceList><deviceList>" + unnamed +
                                       "</deviceList></device>"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->AVTransport.ControlURL, "http://192.168.1.20:8080/inner/avt");
  // The inner name is two spaces and counts as empty, so names are trimmed before the fallback is
  // chosen. The root's " Outer " loses its spaces as well.
  EXPECT_EQ(d->Name, "Outer");
  EXPECT_EQ(d->ID, "uuid:outer");

  // Without any renderer the first device with AVTransport (depth first) is the fallback.
  d = fromDocument(kLocation,
                   document("<device><deviceType>urn:x:device:Basic:1</deviceType><deviceList>"
                            "<device><deviceType>urn:x:device:A:1</deviceType><deviceList><device><serviceList>" +
                            service(kAVT1, "/deep") + "</serviceList></device></deviceList></device>" +
                            "<device><serviceList>" + service(kAVT1, "/second") +
                            "</serviceList></device></deviceList></device>"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // "/deep" lies one level further down than "/second" but comes earlier in the document. A search
  // level by level would find "/second" first, so this case pins the order of the walk.
  EXPECT_EQ(d->AVTransport.ControlURL, "http://192.168.1.20:8080/deep");
}

// A renderer with RenderingControl alone and a root without a single device end in the same error.
// Both are well-formed XML, so neither may be reported as a syntax error.
TEST(Describe, FailsWithoutTransport) {
  auto d = fromDocument(kLocation, document("<device><deviceType>" + std::string(kRenderer) +
                                            "</deviceType><serviceList>" + service(kRC1, "/rc") +
                                            "</serviceList></device>"));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "device does not expose AVTransport");
  d = fromDocument(kLocation, document(""));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "device does not expose AVTransport");
}

TEST(Describe, ResolvesControlURLsAgainstALocalBaseOnly) {
  // An empty `base` still writes a URLBase element, so the first case covers an element without
  // text, not a document that lacks one.
  auto withBase = [](const std::string& base, const std::string& control) {
    return fromDocument(kLocation, document("<URLBase>" + base + "</URLBase><device><deviceType>" + kRenderer +
                                            "</deviceType><serviceList>" + service(kAVT1, control) +
                                            "</serviceList></device>"));
  };
  struct Case {
    const char* base;
    const char* control;
    const char* want;
  };
  const Case cases[] = {
      {"", "ctl", "http://192.168.1.20:8080/dev/ctl"},
      {" http://192.168.1.30:9000/ ", "ctl", "http://192.168.1.30:9000/ctl"},
      {"/base/", "ctl", "http://192.168.1.20:8080/base/ctl"},
      {"http://203.0.113.9/", "ctl", "http://192.168.1.20:8080/dev/ctl"},  // public base: ignored
      {"ht tp://broken", "/ctl", "http://192.168.1.20:8080/ctl"},           // unusable base: ignored
      {"http://192.168.1.30:9000/", "http://10.1.1.1/abs", "http://10.1.1.1/abs"},
  };
  for (const Case& c : cases) {
    auto d = withBase(c.base, c.control);
    ASSERT_TRUE(d.has_value()) << c.base << ": " << d.error().message();
    EXPECT_EQ(d->AVTransport.ControlURL, c.want) << c.base;
  }
  // A transport control URL on a public host is skipped; as the only one it leaves no transport.
  auto d = withBase("", "http://203.0.113.9/avt");
  // The error differs from the one for a device without AVTransport: here the service was found,
  // but no control URL of it could be used. A URL of white space alone ends the same way as a
  // public one.
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "device AVTransport control URL is invalid");
  d = withBase("", "  ");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "device AVTransport control URL is invalid");
}

// The order of the services matters. "/second" replaces "/first", but the public URL after it does
// not replace "/second", so a service that cannot be used leaves the earlier choice alone. The
// second type also shows that kinds are matched without regard to letter case or outer white
// space.
TEST(Describe, KeepsTheLastUsableServiceOfEachKind) {
  auto d = fromDocument(kLocation, document("<device><deviceType>" + std::string(kRenderer) +
                                            "</deviceType><serviceList>" + service(kAVT1, "/first") +
                                            service(kRC1, "http://8.8.8.8/rc") +
                                            service(" urn:schemas-upnp-org:service:avtransport:2 ", "/second") +
                                            service(kAVT1, "http://8.8.8.8/third") + "</serviceList></device>"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // The service type is kept exactly, white space and all; the public RenderingControl is absent.
  EXPECT_EQ(d->AVTransport, (model::Service{" urn:schemas-upnp-org:service:avtransport:2 ",
                                            "http://192.168.1.20:8080/second"}));
  // Losing its only RenderingControl does not fail the device; that service is optional, while a
  // usable AVTransport is required.
  EXPECT_FALSE(d->RenderingControl.has_value());
}

TEST(Describe, FillsAndCutsTheTexts) {
  // Name and UDN are both longer than their limits of 256 and 512, so the checks below see the
  // cut. The text is plain ASCII, one byte per character, and therefore says nothing about a cut
  // inside a longer UTF-8 sequence.
  const std::string name(300, 'n');
  const std::string udn(600, 'u');
  auto d = fromDocument(kLocation, document("<device><deviceType>" + std::string(kRenderer) + "</deviceType>" +
                                            "<friendlyName>" + name + "</friendlyName><UDN>" + udn +
                                            "</UDN><manufacturer>\n Acme \n</manufacturer><serviceList>" +
                                            service(kAVT1, "/a") + "</serviceList></device>"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Name, std::string(256, 'n'));
  EXPECT_EQ(d->ID, std::string(512, 'u'));
  EXPECT_EQ(d->Manufacturer, "Acme");
  EXPECT_EQ(d->Model, "");

  // No UDN and no name: the location (trimmed) and "DLNA Device". Element names are case-sensitive, and
  // namespace prefixes do not matter.
  const std::string location = " http://tv.local:1400/xml/device_description.xml ";
  // The URL is made from trimmed text here, but the next call gets `location` with its spaces. The
  // ID expected below has none, so deviceFromDescription must trim the text itself when it uses
  // the location as the ID.
  auto url = validateDeviceURL(util::trimSpace(location));
  ASSERT_TRUE(url.has_value());
  d = deviceFromDescription(*url, location,
                            "<d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:device><d:deviceType>" +
                                std::string(kRenderer) + "</d:deviceType><FriendlyName>X</FriendlyName>"
                                "<d:serviceList><d:service><d:serviceType>" + kAVT1 +
                                "</d:serviceType><d:controlURL>/MediaRenderer/AVTransport/Control</d:controlURL>"
                                "</d:service></d:serviceList></d:device></d:root>");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->ID, "http://tv.local:1400/xml/device_description.xml");
  EXPECT_EQ(d->Name, "DLNA Device");
  EXPECT_EQ(d->Address, "tv.local");
  EXPECT_EQ(d->AVTransport.ControlURL, "http://tv.local:1400/MediaRenderer/AVTransport/Control");
}

TEST(Describe, ReadsOtherEncodingsAndIPv6Locations) {
  auto d = fromDocument("http://[fe80::1]:8080/d.xml",
                        document("<device><deviceType>" + std::string(kRenderer) +
                                     "</deviceType><friendlyName>T\xE9l\xE9</friendlyName><serviceList>" +
                                     service(kAVT1, "avt") + "</serviceList></device>",
                                 R"(<?xml version="1.0" encoding="ISO-8859-1"?>)"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Name, "Télé");
  // The brackets belong to the URL syntax and are left out of the address, while the control URL
  // below must keep them to stay valid.
  EXPECT_EQ(d->Address, "fe80::1");
  EXPECT_EQ(d->AVTransport.ControlURL, "http://[fe80::1]:8080/avt");

  d = fromDocument(kLocation, document("<device><deviceType>" + std::string(kRenderer) +
                                            "</deviceType><friendlyName>客厅电视</friendlyName><serviceList>" +
                                            service(kAVT1, "avt") + "</serviceList></device>",
                                        R"(<?xml version="1.0" encoding="utf-8"?>)"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Name, "客厅电视");
}

TEST(Describe, RefusesBrokenDocumentsWithTheDecodersError) {
  // The cases are no text, text without an element, unclosed elements, crossed end tags, raw bytes
  // and an attribute without its closing quote. The explicit length 5 matters: built from the bare
  // literal, the string would stop at the leading NUL and repeat the empty case.
  const std::string broken[] = {
      "",
      "garbage",
      "<root><device>",
      "<root><device></root></device>",
      std::string("\x00\x01\x02\xff\xfe", 5),
      "<root attr=\"unterminated><device/></root>",
  };
  for (const std::string& body : broken) {
    auto d = fromDocument(kLocation, body);
    ASSERT_FALSE(d.has_value()) << body;
    // Only the start of the message is compared, as the rest may differ from one kind of damage to
    // the next.
    EXPECT_TRUE(d.error().message().starts_with("XML syntax error")) << d.error().message();
  }
}

TEST(Describe, SurvivesDeepNestingAndFindsARendererAtAnyDepth) {
  // About 1 MiB of nested devices: neither parsing, selection nor destruction may recurse per level.
  constexpr int kDepth = 50'000;
  std::string open, close;
  // Twenty is the length of "<device><deviceList>", so one allocation of 1,000,000 bytes holds all
  // the opening tags.
  open.reserve(kDepth * 20);
  for (int i = 0; i < kDepth; ++i) open += "<device><deviceList>";
  for (int i = 0; i < kDepth; ++i) close += "</deviceList></device>";
  const std::string renderer = "<device><deviceType>" + std::string(kRenderer) +
                               "</deviceType><friendlyName>Deep</friendlyName><serviceList>" + service(kAVT1, "/d") +
                               "</serviceList></device>";
  // The renderer sits inside all 50,000 levels, so the search has to reach the bottom to find it.
  // This root also declares no namespace, which must not keep its devices from being read.
  auto d = fromDocument(kLocation, "<root>" + open + renderer + close + "</root>");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Name, "Deep");
  // The same nesting without a renderer: the walk has to end by itself and report the usual error
  // for a missing transport.
  d = fromDocument(kLocation, "<root>" + open + close + "</root>");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "device does not expose AVTransport");
  // Unclosed: a decoder error, not a crash.
  EXPECT_FALSE(fromDocument(kLocation, "<root>" + open).has_value());
}

// Seeded random damage to real descriptions: never a crash, and every device that comes out keeps the
// invariants the host relies on.
TEST(Describe, FuzzedDocumentsGiveADeviceOrAnError) {
  // The real documents, one of them also in UTF-16 and one declaring GB2312 with a GB2312 name, so that
  // the re-encoding paths get damaged input too.
  std::string gb2312 = fixture("description.xml");
  // 21 is the length of the declaration that is replaced. If the fixture did not hold exactly this
  // text, find would give npos and replace would throw std::out_of_range, so a changed fixture
  // shows up here.
  gb2312.replace(gb2312.find("<?xml version=\"1.0\"?>"), 21, "<?xml version=\"1.0\" encoding=\"GB2312\"?>");
  // Six ASCII bytes give way to eight, four characters of two bytes each. The first "PeerTV" in
  // the fixture has to be the friendly name, since the last check of this test reads it back.
  gb2312.replace(gb2312.find("PeerTV"), 6, "\xBF\xCD\xCC\xFC\xB5\xE7\xCA\xD3");
  // The order counts: the checks at the end pick the UTF-16 and the GB2312 document by their
  // indexes 2 and 3.
  const std::string seeds[] = {fixture("description.xml"), fixture("rygel-description.xml"),
                               wide(fixture("description.xml"), 2, false, true), gb2312};
  // Fragments that disturb the structure more than a changed byte does: tags without their
  // partners, CDATA marks, an unfinished entity, a cut UTF-8 sequence. The public URLBase tries to
  // draw relative control URLs away from the local network.
  const std::string pieces[] = {"<",         ">",          "</device>", "<device>",  "&",       "&amp;",
                                "<![CDATA[", "]]>",        "\xff",      "\xe4\xb8",  "\"",      "/",
                                ":",         "<deviceList>", "<URLBase>http://8.8.8.8/</URLBase>", "\0"};
  // The seed is fixed and the C++ standard defines the output of mt19937, so a failure comes back
  // at the same iteration. Plain remainders are used below because the results of the standard
  // distributions may differ between libraries.
  std::mt19937 rng(20240611);
  const int iterations = testing::fuzzIterations();
  int devices = 0;
  for (int i = 0; i < iterations; ++i) {
    // A fresh copy each time, with the four seeds taking turns, so damage does not pile up from
    // one iteration to the next.
    std::string doc = seeds[i % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 6);
    // One to six edits. An erase or a cut at position 0 can leave nothing, and the remainder by
    // doc.size() would then divide by zero, hence the check for an empty document before each
    // edit.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      std::size_t at = rng() % doc.size();
      switch (rng() % 4) {
        case 0: doc[at] = static_cast<char>(rng() % 256); break;
        // Removes up to 40 bytes; std::string stops at the end of the text when fewer are left.
        case 1: doc.erase(at, 1 + rng() % 40); break;
        case 2: doc.insert(at, pieces[rng() % std::size(pieces)]); break;
        // Drops everything from `at` on. As `at` is less than the size, this shortens the document
        // and never pads it.
        default: doc.resize(at); break;
      }
    }
    auto d = fromDocument("http://10.77.0.2:49494/description.xml", doc);
    if (!d) {
      EXPECT_FALSE(d.error().message().empty());
      continue;
    }
    ++devices;
    // This has to hold even when the damage takes away the UDN, because the location then serves
    // as the ID.
    EXPECT_FALSE(d->ID.empty());
    EXPECT_LE(d->ID.size(), 512u);
    EXPECT_LE(d->Name.size(), 256u);
    // The finished control URL goes through the same guard again, so neither a damaged nor an
    // inserted URLBase may lead to an address outside the local network.
    EXPECT_TRUE(validateDeviceURL(d->AVTransport.ControlURL).has_value()) << d->AVTransport.ControlURL;
  }
  EXPECT_GT(devices, 0);  // the damage is light enough that some documents still describe a renderer
  // The undamaged seeds read the same in every encoding.
  for (const std::string& seed : {seeds[2], seeds[3]}) {
    auto d = fromDocument("http://10.77.0.2:49494/description.xml", seed);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->ID, "uuid:6a2c1b1e-0000-4000-8000-00000000a001");
  }
  // The loop above has already asserted that this seed gives a device, so the result is used
  // without another check. The name shows that the GB2312 bytes were converted, which the ID,
  // being ASCII, could not.
  EXPECT_EQ(fromDocument("http://10.77.0.2:49494/description.xml", seeds[3])->Name, "客厅电视");
}

}  // namespace
}  // namespace marrowlight::dlna
