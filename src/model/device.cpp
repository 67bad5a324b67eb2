/*
 * Turns renderers and their services into JSON and back. Writer and reader spell the same keys
 * separately, so a key renamed in one must be renamed in the other or the field is lost between
 * them.
 */
#include "model/device.hpp"

#include "util/json.hpp"

namespace marrowlight::model {

using util::FieldReader;

Json toJson(const Service& s) {
  Json j = Json::object();
  j["serviceType"] = s.ServiceType;
  j["controlURL"] = s.ControlURL;
  return j;
}

Json toJson(const Device& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["manufacturer"] = d.Manufacturer;
  j["model"] = d.Model;
  j["address"] = d.Address;
  j["location"] = d.Location;
  j["avTransport"] = toJson(d.AVTransport);
  // An absent service leaves the key out, which differs from writing a service whose strings are
  // empty.
  if (d.RenderingControl) j["renderingControl"] = toJson(*d.RenderingControl);
  return j;
}

util::Result<Service> serviceFromJson(const Json& value) {
  Service s;
  FieldReader r(value, "Service");
  r.text("serviceType", s.ServiceType);
  r.text("controlURL", s.ControlURL);
  if (auto st = r.status(); !st) return util::fail(st.error());
  return s;
}

util::Result<Device> deviceFromJson(const Json& value) {
  Device d;
  FieldReader r(value, "Device");
  r.text("id", d.ID);
  r.text("name", d.Name);
  r.text("manufacturer", d.Manufacturer);
  r.text("model", d.Model);
  r.text("address", d.Address);
  r.text("location", d.Location);
  r.nested("avTransport", d.AVTransport, serviceFromJson);
  r.nested("renderingControl", d.RenderingControl, serviceFromJson);
  // The reads above give no result of their own; a failure in them, nested services included,
  // surfaces here.
  if (auto st = r.status(); !st) return util::fail(st.error());
  return d;
}

}  // namespace marrowlight::model
