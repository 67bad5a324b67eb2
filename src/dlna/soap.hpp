// SOAP control of a renderer: UPnP actions on its AVTransport and RenderingControl services, and the small
// operations the host's actions call (Transport, Seek, SetVolume, ReadTransportStatus). All actions address
// instance "0" of the service.
//
// Every request goes to a control URL that must pass validateDeviceURL; it is a POST with the envelope built
// by soapEnvelope, the whole exchange limited to 8 seconds, on the process's shared HTTP client (so
// connections to a renderer are kept open and reused). A status outside 2xx becomes the application error
// "DLNA_SOAP_ERROR" with details {"action", "status"}, plus "upnpError" when the answer is a SOAP fault that
// names a UPnP error code (Body/Fault/detail/UPnPError/errorCode).
//
// Thread safety: every function may be called from many threads at once; nothing here keeps state.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/device.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::dlna {

// Time limit of one SOAP exchange (connect, send, headers, body).
inline constexpr std::chrono::seconds kSOAPTimeout{8};
// At most this many response body bytes are read; the rest is dropped.
inline constexpr std::int64_t kMaxSOAPResponseBytes = 1'048'576;

// UPnP AVTransport error codes the controller acts on.
inline constexpr int kUPnPTransitionNotAvailable = 701;  // e.g. Play while the renderer is still loading
inline constexpr int kUPnPIllegalMimeType = 714;         // the renderer refuses the stream's content type

// Action arguments: name -> text value. Written in the action's fixed order (orderedSOAPParameterKeys).
using SOAPArguments = std::map<std::string, std::string>;

// The answer to a status request.
struct TransportStatus {
  std::string State = "UNKNOWN";   // CurrentTransportState, trimmed
  std::string Status = "UNKNOWN";  // CurrentTransportStatus, trimmed
  double CurrentTime = 0;          // RelTime, seconds
  double Duration = 0;             // TrackDuration, seconds
  std::string TrackURL;            // TrackURI, trimmed; "trackUrl" left out when empty
  std::optional<double> RequestedPosition;  // never set here; "requestedPosition" left out when absent

  bool operator==(const TransportStatus&) const = default;
};

// {"state","status","currentTime","duration"[,"trackUrl"][,"requestedPosition"]}
util::Json toJson(const TransportStatus& status);

// Sends `action` with `arguments` to the service of type `serviceType` at `controlURL` and returns the
// response body (at most 1 MiB). Errors: the guard's "INVALID_URL" / "UNSAFE_DEVICE_URL" (nothing sent), the
// HTTP client's error (unreachable, 8-second limit, cancellation of `ctx`), or "DLNA_SOAP_ERROR"
// "DLNA <action> 失败（HTTP <status>）" with details {"action": action, "status": status} for a non-2xx
// answer, and "upnpError": <code> in the details when the answer is a SOAP fault carrying a UPnP error code.
util::Result<std::string> SOAP(const util::Context& ctx, std::string_view serviceType, std::string_view controlURL,
                               std::string_view action, const SOAPArguments& arguments);

// The request body of one action, exactly as sent: XML declaration, SOAP 1.1 envelope, the action element in
// the service type's namespace, the arguments in order with XML-escaped values; no white space in between.
std::string soapEnvelope(std::string_view serviceType, std::string_view action, const SOAPArguments& arguments);

// The argument names of `arguments` in writing order: the action's fixed order first (as far as present),
// then every other name in ascending byte order.
std::vector<std::string> orderedSOAPParameterKeys(std::string_view action, const SOAPArguments& arguments);

// "play" / "pause" / "stop" (exactly, lower case) on the AVTransport service. Any other command fails with
// "INVALID_COMMAND" "不支持的播放控制命令" and nothing is sent.
util::Status Transport(const util::Context& ctx, std::string_view command, const model::Device& device);

// How long a transport command's effect is waited for by default (ConfirmTransport, ConfirmSeek), and how
// often the renderer is asked meanwhile.
inline constexpr std::chrono::milliseconds kConfirmTime{2500};
inline constexpr std::chrono::milliseconds kConfirmPollInterval{150};

// Reads the renderer's CurrentTransportState back after "play", "pause" or "stop" was answered, until it
// shows the command's effect (PLAYING; PAUSED_PLAYBACK or PAUSED_RECORDING; STOPPED or NO_MEDIA_PRESENT),
// for at most `within`. A renderer still TRANSITIONING at the end is on its way and counts as following, and
// one whose state cannot be read is not judged. Otherwise fails with "TRANSPORT_NOT_APPLIED"
// "渲染器没有执行<command>（当前状态 <state>）", details {"command", "state"}: the renderer answered the
// command and did not carry it out (Kodi's Pause on a stream it cannot pause).
util::Status ConfirmTransport(const util::Context& ctx, std::string_view command, const model::Device& device,
                              util::Clock::duration within = kConfirmTime);

// Reads the renderer's position (RelTime) back after a Seek to `seconds` was answered, until it is within
// kSeekConfirmTolerance of the target plus the time since the first reading, for at most `within`. A position
// that cannot be read is not judged. Otherwise fails with "TRANSPORT_NOT_APPLIED"
// "渲染器没有跳转到 <H:MM:SS>（当前位置 <H:MM:SS>）", details {"command": "seek", "target", "position"}.
inline constexpr double kSeekConfirmTolerance = 3;
util::Status ConfirmSeek(const util::Context& ctx, double seconds, const model::Device& device,
                         util::Clock::duration within = kConfirmTime);

// Seek to `seconds` (negative means 0) with Unit REL_TIME on the AVTransport service.
util::Status Seek(const util::Context& ctx, double seconds, const model::Device& device);

// SetVolume on the RenderingControl service (channel Master), the volume clamped to 0..100 and rounded half
// up. Without a RenderingControl service fails with "MISSING_DLNA_SERVICE" "设备不支持音量控制".
util::Status SetVolume(const util::Context& ctx, double volume, const model::Device& device);

// GetTransportInfo, then GetPositionInfo, one after the other. One readable answer is enough: an error is
// returned only when both fail, and it is the GetTransportInfo failure (a request error, or the XML decoder's
// error for an answer that is not well-formed).
util::Result<TransportStatus> ReadTransportStatus(const util::Context& ctx, const model::Device& device);

// The UPnP error code of a SOAP fault body (*/Body/Fault/detail/UPnPError/errorCode, a decimal integer), or
// nullopt for anything else (no fault, no code, not XML).
std::optional<int> parseUPnPErrorCode(std::string_view body);

// The UPnP error code a renderer gave for a refused action: the "upnpError" of a "DLNA_SOAP_ERROR", or
// nullopt (another error, or a refusal without a code).
std::optional<int> upnpErrorCode(const util::Error& error);

// Parsers of the two status answers (elements by local name: */Body/GetTransportInfoResponse/...,
// */Body/GetPositionInfoResponse/...). Fail only when the document is not well-formed XML.
struct transportInfoEnvelope {
  std::string CurrentTransportState;
  std::string CurrentTransportStatus;
};
struct positionInfoEnvelope {
  std::string TrackDuration;
  std::string RelTime;
  std::string TrackURI;
};
util::Result<transportInfoEnvelope> parseTransportInfo(std::string_view body);
util::Result<positionInfoEnvelope> parsePositionInfo(std::string_view body);

// Whole seconds (fraction cut off, negatives 0) as "%02d:%02d:%02d"; hours may take more digits.
std::string formatDuration(double seconds);
// "H:MM:SS[.fff]" -> seconds; anything that is not three decimal numbers separated by colons gives 0.
double parseDuration(std::string_view text);

}  // namespace marrowlight::dlna
