/*
 * Converts requests, responses and errors between structs and JSON. Decoding pulls the members
 * through a FieldReader and asks for its status at the end; encoding builds an object and leaves
 * out optional members that are absent. Errors reach the wire in two steps: serializeError makes
 * the record, then toJson writes it inside the response.
 */
#include "protocol/messages.hpp"

#include "util/json.hpp"

namespace marrowlight::protocol {

using util::FieldReader;

util::Result<NativeRequest> requestFromJson(const Json& value) {
  NativeRequest r;
  FieldReader f(value, "NativeRequest");
  f.text("requestId", r.RequestID);
  f.text("action", r.Action);
  f.text("data", r.Data);
  f.integer("timeout", r.Timeout);
  f.text("taskId", r.TaskID);
  f.text("captureId", r.CaptureID);
  f.integer("threads", r.Threads);
  f.text("command", r.Command);
  f.real("position", r.Position);
  f.real("volume", r.Volume);
  f.nested("device", r.Device, model::deviceFromJson);
  f.nested("media", r.Media, model::mediaFromJson);
  // One check covers all the fields above, nested records included; a partly filled record is
  // never returned.
  if (auto s = f.status(); !s) return util::fail(s.error());
  return r;
}

Json toJson(const NativeRequest& r) {
  Json j = Json::object();
  j["requestId"] = r.RequestID;
  j["action"] = r.Action;
  // Empty or zero here equals the struct's default, so the key is dropped; volume is written even
  // when it is 0.
  if (!r.Data.empty()) j["data"] = r.Data;
  j["timeout"] = r.Timeout;
  if (!r.TaskID.empty()) j["taskId"] = r.TaskID;
  if (!r.CaptureID.empty()) j["captureId"] = r.CaptureID;
  if (r.Threads != 0) j["threads"] = r.Threads;
  j["command"] = r.Command;
  if (r.Position != 0) j["position"] = util::jsonReal(r.Position);
  j["volume"] = util::jsonReal(r.Volume);
  j["device"] = model::toJson(r.Device);
  j["media"] = model::toJson(r.Media);
  return j;
}

Json toJson(const NativeError& e) {
  Json j = Json::object();
  j["code"] = e.Code;
  j["message"] = e.Message;
  // Tests presence, not content: details holding a JSON null are still written, as null.
  if (e.Details) j["details"] = *e.Details;
  return j;
}

Json toJson(const NativeResponse& r) {
  Json j = Json::object();
  j["requestId"] = r.RequestID;
  j["ok"] = r.OK;
  if (r.Result) j["result"] = *r.Result;
  // Nothing ties this to `ok`; whoever fills the response must keep the two consistent.
  if (r.Error) j["error"] = toJson(*r.Error);
  return j;
}

util::Result<NativeResponse> responseFromJson(const Json& value) {
  NativeResponse r;
  FieldReader f(value, "NativeResponse");
  f.text("requestId", r.RequestID);
  f.boolean("ok", r.OK);
  if (const Json* v = f.member("result")) r.Result = *v;
  if (const Json* v = f.member("error")) {
    NativeError e;
    FieldReader fe(*v, "NativeError");
    fe.text("code", e.Code);
    fe.text("message", e.Message);
    if (const Json* d = fe.member("details")) e.Details = *d;
    // The inner reader keeps its own status, so its failure is handed to the outer reader for the
    // final check to see.
    if (auto s = fe.status(); !s) f.failWith(s.error());
    r.Error = std::move(e);
  }
  if (auto s = f.status(); !s) return util::fail(s.error());
  return r;
}

NativeError serializeError(const util::Error& error) {
  NativeError out;
  if (error.isApp()) {
    out.Code = error.code();
    out.Message = error.message();
    // Copied, so the record does not depend on the error's lifetime; without details the optional
    // stays empty and the key is omitted.
    if (const Json* d = error.details()) out.Details = *d;
    return out;
  }
  out.Code = "NATIVE_ERROR";
  out.Message = error.text();
  return out;
}

}  // namespace marrowlight::protocol
