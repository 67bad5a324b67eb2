// Device and Service: one DLNA renderer as discovery found it, and one of its UPnP services.
// Plain values; the extension sends Device records back with every renderer command.
#pragma once

#include <optional>
#include <string>

#include "util/error.hpp"

namespace marrowlight::model {

using util::Json;

struct Service {
  std::string ServiceType;
  std::string ControlURL;  // "controlURL": absolute address for SOAP actions

  bool operator==(const Service&) const = default;
};

struct Device {
  std::string ID;
  std::string Name;
  std::string Manufacturer;
  std::string Model;
  std::string Address;
  std::string Location;
  Service AVTransport;
  std::optional<Service> RenderingControl;  // omitted when absent

  bool operator==(const Device&) const = default;
};

Json toJson(const Service& service);
Json toJson(const Device& device);
util::Result<Service> serviceFromJson(const Json& value);
util::Result<Device> deviceFromJson(const Json& value);

}  // namespace marrowlight::model
