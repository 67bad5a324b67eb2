/*
 * Writes JSON compactly and copies object members into typed fields. The typed readers of
 * FieldReader fetch their value through member(), which gives nullptr once an error is stored, so
 * later reads leave their targets alone and status() reports the first failure. The reader keeps a
 * pointer to the object, which must outlive it.
 */
#include "util/json.hpp"

#include <cmath>

#include <fmt/format.h>

namespace marrowlight::util {

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json jsonReal(double value) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // The range test comes before the cast, which is undefined for values outside int64. Negative
  // zero stays a real because an integer would lose its sign.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kExact &&
      !(value == 0 && std::signbit(value))) {
    return Json(static_cast<std::int64_t>(value));
  }
  return Json(value);
}

std::string jsonTypeName(const Json& value) {
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "bool";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  if (value.is_null()) return "null";
  return value.type_name();
}

FieldReader::FieldReader(const Json& value, std::string_view record) : record_(record) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = Error(fmt::format("json: cannot unmarshal {} into value of type {}", jsonTypeName(value), record));
  }
}

const Json* FieldReader::member(const char* key) {
  if (error_ || object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::typeError(const char* key, const Json& value, const char* want) {
  std::string got = jsonTypeName(value);
  if (value.is_number()) got = "number " + value.dump();
  error_ = Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", got, record_, key, want));
}

void FieldReader::text(const char* key, std::string& out) {
  if (const Json* v = member(key)) {
    if (!v->is_string()) return typeError(key, *v, "string");
    out = v->get_ref<const std::string&>();
  }
}

void FieldReader::integer(const char* key, std::int64_t& out) {
  if (const Json* v = member(key)) {
    // nlohmann counts unsigned values as integers too, so they are excluded here and checked
    // against INT64_MAX below. A real such as 600.0 matches neither branch and is a type error.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else {
      typeError(key, *v, "int64");
    }
  }
}

void FieldReader::integer(const char* key, int& out) {
  // Starting from the current value lets an absent or null key pass the range check and write the
  // same number back.
  std::int64_t wide = out;
  integer(key, wide);
  if (error_) return;
  if (wide < INT32_MIN || wide > INT32_MAX) {
    error_ = Error(fmt::format("json: cannot unmarshal number {} into field {}.{} of type int", wide, record_, key));
    return;
  }
  out = static_cast<int>(wide);
}

void FieldReader::real(const char* key, double& out) {
  if (const Json* v = member(key)) {
    if (!v->is_number()) return typeError(key, *v, "float64");
    // Integers are accepted as well, so a 600 written by jsonReal reads back as 600.0.
    out = v->get<double>();
  }
}

void FieldReader::boolean(const char* key, bool& out) {
  if (const Json* v = member(key)) {
    if (!v->is_boolean()) return typeError(key, *v, "bool");
    out = v->get<bool>();
  }
}

void FieldReader::textMap(const char* key, std::map<std::string, std::string>& out, bool& present) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_object()) return typeError(key, *v, "map[string]string");
  // Filled aside so that a wrong value halfway through leaves both out and present untouched.
  // present is not cleared for an absent key; the caller sets its initial value.
  std::map<std::string, std::string> result;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      result[it.key()] = "";
      continue;
    }
    if (!it->is_string()) return typeError(key, *it, "string");
    result[it.key()] = it->get<std::string>();
  }
  out = std::move(result);
  present = true;
}

void FieldReader::failWith(Error e) {
  // An earlier error wins over the new one.
  if (!error_) error_ = std::move(e);
}

Status FieldReader::status() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace marrowlight::util
