/*
 * Builds SOAP requests for a renderer, sends them and reads the XML answers. Commands and status
 * queries alike go through SOAP, which checks the URL, limits time and size, and turns a status
 * outside 200 to 299 into a DLNA_SOAP_ERROR. Transport, Seek and SetVolume report only that the
 * renderer accepted the request; ConfirmTransport and ConfirmSeek, called after such a command,
 * poll until the renderer's own report matches or the time is up. Positions travel as clock text,
 * written by formatDuration and read by parseDuration. No state is kept between calls.
 */
#include "dlna/soap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "dlna/description.hpp"
#include "dlna/xml_util.hpp"
#include "http/client.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/strings.hpp"

namespace marrowlight::dlna {

namespace {

constexpr std::string_view kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";

struct ActionOrder {
  std::string_view action;
  std::array<std::string_view, 3> keys;  // empty entries unused
};
// UPnP expects arguments in the order the service declares them, while the argument map sorts by
// name: SetVolume would otherwise send Channel, DesiredVolume, InstanceID. Actions not listed here
// go out in name order, so a new action with several arguments usually needs an entry.
constexpr std::array<ActionOrder, 6> kArgumentOrder{{
    {"SetAVTransportURI", {"InstanceID", "CurrentURI", "CurrentURIMetaData"}},
    {"Play", {"InstanceID", "Speed", ""}},
    {"Pause", {"InstanceID", "", ""}},
    {"Stop", {"InstanceID", "", ""}},
    {"Seek", {"InstanceID", "Unit", "Target"}},
    {"SetVolume", {"InstanceID", "Channel", "DesiredVolume"}},
}};

util::Error soapError(std::string_view action, int status, std::string_view body) {
  util::Json details = util::Json::object();
  details["action"] = std::string(action);
  details["status"] = status;
  // Present only when the body holds a readable UPnP fault. upnpErrorCode looks for this key under
  // this error code, so the two must change together.
  if (auto code = parseUPnPErrorCode(body)) details["upnpError"] = *code;
  return util::Error::app("DLNA_SOAP_ERROR", fmt::format("DLNA {} 失败（HTTP {}）", action, status),
                          std::move(details));
}

util::Status transportAction(const util::Context& ctx, const model::Device& device, std::string_view action,
                             const SOAPArguments& arguments) {
  // The answer's body is dropped: for a command, the HTTP status alone decides success.
  auto r = SOAP(ctx, device.AVTransport.ServiceType, device.AVTransport.ControlURL, action, arguments);
  if (!r) return util::fail(r.error());
  return {};
}

// The response element of an action answer: <any>/Body/<name>, or an empty node.
pugi::xml_node responseElement(const pugi::xml_document& doc, std::string_view name) {
  return xml::child(xml::child(xml::root(doc), "Body"), name);
}

}  // namespace

util::Json toJson(const TransportStatus& s) {
  util::Json j = util::Json::object();
  j["state"] = s.State;
  j["status"] = s.Status;
  j["currentTime"] = util::jsonReal(s.CurrentTime);
  j["duration"] = util::jsonReal(s.Duration);
  // This key and requestedPosition are left out when there is nothing to report, so readers must
  // treat them as optional; the four above are present in every result.
  if (!s.TrackURL.empty()) j["trackUrl"] = s.TrackURL;
  if (s.RequestedPosition) j["requestedPosition"] = util::jsonReal(*s.RequestedPosition);
  return j;
}

std::vector<std::string> orderedSOAPParameterKeys(std::string_view action, const SOAPArguments& arguments) {
  std::vector<std::string> keys;
  keys.reserve(arguments.size());
  auto order = std::find_if(kArgumentOrder.begin(), kArgumentOrder.end(),
                            [&](const ActionOrder& o) { return o.action == action; });
  // The emptiness test keeps an argument with an empty name from matching the padding entries of
  // the table, which would drop it from both passes.
  auto fixed = [&](std::string_view key) {
    return order != kArgumentOrder.end() && !key.empty() &&
           std::find(order->keys.begin(), order->keys.end(), key) != order->keys.end();
  };
  if (order != kArgumentOrder.end()) {
    for (std::string_view key : order->keys) {
      // Names from the table that the caller did not supply are skipped, not sent empty.
      if (!key.empty() && arguments.contains(std::string(key))) keys.emplace_back(key);
    }
  }
  // std::map keeps names in ascending byte order (char_traits<char> compares as unsigned char).
  for (const auto& [key, value] : arguments) {
    // Adds what the table did not place. Example: Seek with InstanceID, Extra, Target and Unit
    // gives InstanceID, Unit, Target, Extra.
    if (!fixed(key)) keys.push_back(key);
  }
  return keys;
}

std::string soapEnvelope(std::string_view serviceType, std::string_view action, const SOAPArguments& arguments) {
  std::string body;
  // A size estimate only; long values such as metadata simply make the string grow.
  body.reserve(320 + arguments.size() * 48);
  body += R"(<?xml version="1.0" encoding="utf-8"?>)";
  body += fmt::format(R"(<s:Envelope xmlns:s="{}" s:encodingStyle="{}">)", kEnvelopeNamespace, kEncodingNamespace);
  body += fmt::format(R"(<s:Body><u:{} xmlns:u="{}">)", action, serviceType);
  for (const std::string& key : orderedSOAPParameterKeys(action, arguments)) {
    body += '<';
    body += key;
    body += '>';
    // Values must be escaped because they can be markup themselves: CurrentURIMetaData carries an
    // XML document as text, and URLs often contain "&".
    body += xml::escapeText(arguments.at(key));
    body += "</";
    body += key;
    body += '>';
  }
  body += fmt::format("</u:{}></s:Body></s:Envelope>", action);
  return body;
}

util::Result<std::string> SOAP(const util::Context& ctx, std::string_view serviceType, std::string_view controlURL,
                               std::string_view action, const SOAPArguments& arguments) {
  // Checked on each request, not just when the device was described, because the device record
  // comes back from the extension with each command.
  auto url = validateDeviceURL(controlURL);
  if (!url) return util::fail(url.error());

  http::Request request;
  request.method = "POST";
  // The request uses the text of the parsed URL, so the URL that was checked is the one contacted.
  request.url = std::string(url->buffer());
  request.headers.set("Content-Type", R"(text/xml; charset="utf-8")");
  // The double quotes are part of the header value, as SOAP 1.1 requires.
  request.headers.set("SOAPAction", fmt::format(R"("{}#{}")", serviceType, action));
  request.headers.set("User-Agent", std::string(kDLNAUserAgent));
  request.body = soapEnvelope(serviceType, action, arguments);
  request.maxBodyBytes = static_cast<std::uint64_t>(kMaxSOAPResponseBytes);
  // Redirects are not followed: their target would escape the local-network guard.
  request.followRedirects = false;

  // Streamed rather than fetched so that a body that breaks off after the status line still counts as far
  // as it was read: the status decides the outcome, not a complete body.
  std::optional<int> status;
  std::string body;
  http::StreamHandler handler;
  handler.onHeaders = [&](const http::Response& response) -> util::Status {
    // Recorded as soon as the headers arrive, so the status is still known if the stream fails
    // later.
    status = response.status;
    return {};
  };
  handler.onData = [&](std::string_view piece) -> util::Status {
    // body never grows past the limit, so this subtraction cannot wrap around. Once the limit is
    // reached room is 0 and further pieces add nothing.
    const std::size_t room = static_cast<std::size_t>(kMaxSOAPResponseBytes) - body.size();
    body.append(piece.substr(0, std::min(room, piece.size())));
    return {};
  };
  util::Context exchange = ctx.withTimeout(kSOAPTimeout);
  auto response = http::stream(exchange, request, handler);
  // The client's error is returned only if no status ever arrived. If a 200 was followed by a
  // broken connection, the part read so far is returned as success and the caller's XML parsing
  // decides whether it is usable.
  if (!response && !status) return util::fail(response.error());
  const int code = response ? response->status : *status;
  if (code < 200 || code > 299) return util::fail(soapError(action, code, body));
  return body;
}

// Commands match exactly, in lower case; an unknown word is refused without contacting the
// renderer. Speed "1" is the normal playback rate.
util::Status Transport(const util::Context& ctx, std::string_view command, const model::Device& device) {
  if (command == "play") return transportAction(ctx, device, "Play", {{"InstanceID", "0"}, {"Speed", "1"}});
  if (command == "pause") return transportAction(ctx, device, "Pause", {{"InstanceID", "0"}});
  if (command == "stop") return transportAction(ctx, device, "Stop", {{"InstanceID", "0"}});
  return util::fail(util::Error::app("INVALID_COMMAND", "不支持的播放控制命令"));
}

namespace {

// The states that show a command took effect.
bool showsEffect(std::string_view command, std::string_view state) {
  // TRANSITIONING is not listed for any command, so ConfirmTransport keeps polling while the
  // renderer is between states.
  if (command == "play") return state == "PLAYING";
  if (command == "pause") return state == "PAUSED_PLAYBACK" || state == "PAUSED_RECORDING";
  if (command == "stop") return state == "STOPPED" || state == "NO_MEDIA_PRESENT";
  // An unknown command has no expected state, so the first readable answer confirms it.
  return true;
}

std::string_view commandWord(std::string_view command) {
  if (command == "play") return "播放";
  if (command == "pause") return "暂停";
  if (command == "stop") return "停止";
  return command;
}

util::Error notApplied(std::string message, util::Json details) {
  return util::Error::app("TRANSPORT_NOT_APPLIED", std::move(message), std::move(details));
}

}  // namespace

util::Status ConfirmTransport(const util::Context& ctx, std::string_view command, const model::Device& device,
                              util::Clock::duration within) {
  const model::Service& transport = device.AVTransport;
  const auto until = util::Clock::now() + within;
  std::string state;
  for (;;) {
    auto body = SOAP(ctx, transport.ServiceType, transport.ControlURL, "GetTransportInfo", {{"InstanceID", "0"}});
    if (!body) return {};  // a renderer that cannot tell is not judged
    auto info = parseTransportInfo(*body);
    if (!info) return {};
    state = std::string(util::trimSpace(info->CurrentTransportState));
    if (showsEffect(command, state)) return {};
    // The deadline is tested after an answer, so the state is read at least once even when within
    // is zero, and the last request can run past the deadline by its own time limit. A false
    // result from sleepFor also ends the polling, and the last state read is judged below.
    if (util::Clock::now() >= until || !ctx.sleepFor(kConfirmPollInterval)) break;
  }
  // Still changing state when the time is up means the renderer is acting on the command, so this
  // is not reported as a failure.
  if (state == "TRANSITIONING") return {};
  util::Json details = util::Json::object();
  details["command"] = std::string(command);
  details["state"] = state;
  return util::fail(notApplied(fmt::format("渲染器没有执行{}（当前状态 {}）", commandWord(command), state),
                               std::move(details)));
}

util::Status ConfirmSeek(const util::Context& ctx, double seconds, const model::Device& device,
                         util::Clock::duration within) {
  // Written as a negation so that NaN, for which every ordered comparison is false, becomes 0 as
  // well.
  if (!(seconds > 0)) seconds = 0;
  const model::Service& transport = device.AVTransport;
  const auto first = util::Clock::now();
  const auto until = first + within;
  double at = 0;
  for (;;) {
    // Taken before the request goes out, so the time the exchange takes is not counted as playing
    // time; the tolerance has to absorb it.
    const auto asked = util::Clock::now();
    auto body = SOAP(ctx, transport.ServiceType, transport.ControlURL, "GetPositionInfo", {{"InstanceID", "0"}});
    if (!body) return {};
    auto info = parsePositionInfo(*body);
    if (!info) return {};
    at = parseDuration(info->RelTime);
    // The renderer plays on while it is asked: the target moves with the clock.
    const double played = std::chrono::duration<double>(asked - first).count();
    // Only the upper bound moves. With a target of 100 and a request made 3 seconds in, positions
    // from 100 to 103 pass, widened by the tolerance at both ends. A renderer that is paused or
    // still buffering at the target therefore passes too.
    if (at >= seconds - kSeekConfirmTolerance && at <= seconds + played + kSeekConfirmTolerance) return {};
    if (util::Clock::now() >= until || !ctx.sleepFor(kConfirmPollInterval)) break;
  }
  util::Json details = util::Json::object();
  details["command"] = "seek";
  details["target"] = util::jsonReal(seconds);
  details["position"] = util::jsonReal(at);
  return util::fail(notApplied(
      fmt::format("渲染器没有跳转到 {}（当前位置 {}）", formatDuration(seconds), formatDuration(at)),
      std::move(details)));
}

util::Status Seek(const util::Context& ctx, double seconds, const model::Device& device) {
  // Negative values and NaN seek to the start. formatDuration drops fractions, so 75.9 is sent as
  // "00:01:15".
  if (!(seconds > 0)) seconds = 0;
  return transportAction(ctx, device, "Seek",
                         {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", formatDuration(seconds)}});
}

util::Status SetVolume(const util::Context& ctx, double volume, const model::Device& device) {
  // Volume control is optional in a device record, so this must come before RenderingControl is
  // dereferenced.
  if (!device.RenderingControl) return util::fail(util::Error::app("MISSING_DLNA_SERVICE", "设备不支持音量控制"));
  if (!(volume > 0)) volume = 0;  // NaN too
  if (volume > 100) volume = 100;
  // Rounds halves up: 49.5 becomes 50, and 100 stays 100 because 100.5 is cut. The limits above
  // must be applied first, since converting NaN or a value too large for int is undefined.
  const int desired = static_cast<int>(volume + 0.5);
  auto r = SOAP(ctx, device.RenderingControl->ServiceType, device.RenderingControl->ControlURL, "SetVolume",
                {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", std::to_string(desired)}});
  if (!r) return util::fail(r.error());
  return {};
}

std::optional<int> parseUPnPErrorCode(std::string_view body) {
  pugi::xml_document doc;
  // An error body that is not XML, such as an HTML page, simply has no UPnP code.
  if (!xml::parse(doc, body)) return std::nullopt;
  pugi::xml_node fault = responseElement(doc, "Fault");
  // Kept in a named string because digits below is a view into it.
  const std::string code =
      xml::text(xml::child(xml::child(xml::child(fault, "detail"), "UPnPError"), "errorCode"));
  const std::string_view digits = util::trimSpace(code);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that does not fit, so the end has to be compared too:
  // " 718 " is read as 718 after trimming, while "718x" is refused. A number too large for int is
  // reported through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<int> upnpErrorCode(const util::Error& error) {
  const util::Json* details = error.details();
  if (error.code() != "DLNA_SOAP_ERROR" || details == nullptr) return std::nullopt;
  auto it = details->find("upnpError");
  // The details are free-form JSON, and get<int> on a string or an object would throw, so the type
  // is tested first.
  if (it == details->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

// Fails only when the body is not readable XML. A missing response element is not an error here,
// so callers must cope with a state they do not recognise; parsePositionInfo follows the same
// rule.
util::Result<transportInfoEnvelope> parseTransportInfo(std::string_view body) {
  pugi::xml_document doc;
  if (auto st = xml::parse(doc, body); !st) return util::fail(st.error());
  pugi::xml_node response = responseElement(doc, "GetTransportInfoResponse");
  return transportInfoEnvelope{xml::text(xml::child(response, "CurrentTransportState")),
                               xml::text(xml::child(response, "CurrentTransportStatus"))};
}

util::Result<positionInfoEnvelope> parsePositionInfo(std::string_view body) {
  pugi::xml_document doc;
  if (auto st = xml::parse(doc, body); !st) return util::fail(st.error());
  pugi::xml_node response = responseElement(doc, "GetPositionInfoResponse");
  return positionInfoEnvelope{xml::text(xml::child(response, "TrackDuration")),
                              xml::text(xml::child(response, "RelTime")),
                              xml::text(xml::child(response, "TrackURI"))};
}

util::Result<TransportStatus> ReadTransportStatus(const util::Context& ctx, const model::Device& device) {
  TransportStatus status;
  const SOAPArguments instance{{"InstanceID", "0"}};
  const model::Service& transport = device.AVTransport;

  // Held back instead of returned at once, because the position query below may still give a
  // usable answer.
  std::optional<util::Error> infoError;
  auto info = SOAP(ctx, transport.ServiceType, transport.ControlURL, "GetTransportInfo", instance);
  if (!info) {
    infoError = info.error();
  } else if (auto parsed = parseTransportInfo(*info); !parsed) {
    infoError = parsed.error();
  } else {
    status.State = std::string(util::trimSpace(parsed->CurrentTransportState));
    status.Status = std::string(util::trimSpace(parsed->CurrentTransportStatus));
  }

  bool positionRead = false;
  // A failure here is not reported: when the state was read, the result is returned with the
  // position fields at their defaults.
  if (auto position = SOAP(ctx, transport.ServiceType, transport.ControlURL, "GetPositionInfo", instance)) {
    if (auto parsed = parsePositionInfo(*position)) {
      status.CurrentTime = parseDuration(parsed->RelTime);
      status.Duration = parseDuration(parsed->TrackDuration);
      status.TrackURL = std::string(util::trimSpace(parsed->TrackURI));
      positionRead = true;
    }
  }

  // Fails only when neither query gave anything. If just the position was read, the result comes
  // back with State and Status not filled in.
  if (infoError && !positionRead) return util::fail(*infoError);
  return status;
}

std::string formatDuration(double seconds) {
  // Beyond this (about 31 million years) the text stops meaning anything; the cap only keeps the
  // conversion to an integer defined.
  constexpr double kMax = 1e15;
  std::int64_t total = 0;
  // Fractions are cut, and NaN or a negative value leaves 0. Example: 3725.9 becomes 3725, which
  // is 1 hour, 125 / 60 = 2 minutes and 5 seconds, so "01:02:05". Hours are padded to two digits
  // but not limited to them: 360000 gives "100:00:00".
  if (seconds > 0) total = static_cast<std::int64_t>(std::min(seconds, kMax));
  return fmt::format("{:02d}:{:02d}:{:02d}", total / 3600, (total % 3600) / 60, total % 60);
}

// Needs exactly three parts and otherwise gives 0, so a placeholder such as "NOT_IMPLEMENTED"
// reads as 0. "0:03:25.5" gives 0 + 180 + 25.5 = 205.5. The parts are not range-checked: "0:90:00"
// is 5400. A caller cannot tell a real zero from unreadable text.
double parseDuration(std::string_view text) {
  auto parts = util::split(util::trimSpace(text), ':');
  if (parts.size() != 3) return 0;
  std::array<double, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = util::parseReal(parts[i]);
    if (!v) return 0;
    values[i] = *v;
  }
  return values[0] * 3600 + values[1] * 60 + values[2];
}

}  // namespace marrowlight::dlna
