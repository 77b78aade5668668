/*
 * Builds server records from JSON, writes them back and composes a display label for them. Reading
 * goes through small field readers that throw TypeError on a wrong shape, so a record is built
 * whole or not at all. Writing uses the same keys, so what toJson produces can be read again by
 * fromJson. An absent optional text stays distinct from an empty one in both directions.
 */
#include "core/models/server.h"

#include <limits>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace qm {
namespace {

const char* typeName(const OrderedJson& v) { return v.type_name(); }

int64_t readId(const OrderedJson& json) {
  auto it = json.find("id");
  if (it == json.end()) throw TypeError("server: \"id\" is missing");
  // Integers only: a text or a number with a fraction is not an id, even "3" or 3.0.
  if (!it->is_number_integer()) throw TypeError(std::string("server: \"id\" must be an integer, not ") + typeName(*it));
  // Parsed non-negative integers are held as unsigned, so a value above the int64_t maximum has to
  // be caught here: 9223372036854775808 would otherwise become a negative id in the conversion
  // below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw TypeError("server: \"id\" is out of range");
  return it->get<int64_t>();
}

std::string readName(const OrderedJson& json) {
  auto it = json.find("name");
  if (it == json.end()) throw TypeError("server: \"name\" is missing");
  if (!it->is_string()) throw TypeError(std::string("server: \"name\" must be a string, not ") + typeName(*it));
  return it->get<std::string>();
}

std::optional<std::string> readOptionalText(const OrderedJson& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw TypeError(std::string("server: \"") + key + "\" must be a string or null, not " + typeName(*it));
  return it->get<std::string>();
}

bool readIsOnline(const OrderedJson& json) {
  auto it = json.find("is_online");
  // An absent or null flag counts as online, so a list without this key does not mark its servers
  // as offline.
  if (it == json.end() || it->is_null()) return true;
  if (!it->is_boolean())
    throw TypeError(std::string("server: \"is_online\" must be a boolean or null, not ") + typeName(*it));
  return it->get<bool>();
}

}  // namespace

Server::Server(int64_t id, std::string name, std::optional<std::string> city, std::optional<std::string> countryCode,
               std::optional<std::string> location, std::optional<std::string> ip, bool isOnline)
    : _id(id),
      _name(std::move(name)),
      _city(std::move(city)),
      _countryCode(std::move(countryCode)),
      _location(std::move(location)),
      _ip(std::move(ip)),
      _isOnline(isOnline) {}

Server Server::fromJson(const OrderedJson& json) {
  if (!json.is_object()) throw TypeError(std::string("server: expected an object, not ") + typeName(json));
  // C++ does not fix the order in which these arguments are evaluated, so when several fields are
  // bad, callers cannot rely on which one the error names.
  return Server(readId(json), readName(json), readOptionalText(json, "city"), readOptionalText(json, "country_code"),
                readOptionalText(json, "location"), readOptionalText(json, "ip"), readIsOnline(json));
}

OrderedJson Server::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["id"] = _id;
  json["name"] = _name;
  if (_city) json["city"] = *_city;
  if (_countryCode) json["country_code"] = *_countryCode;
  if (_location) json["location"] = *_location;
  if (_ip) json["ip"] = *_ip;
  json["is_online"] = _isOnline;
  return json;
}

std::string Server::displayName() const {
  std::vector<std::string> parts;
  // An empty location still wins over the city: the city is not consulted then.
  const std::optional<std::string>& place = _location ? _location : _city;
  if (place && !place->empty()) parts.push_back(*place);
  if (_ip && !_ip->empty()) parts.push_back(*_ip);
  parts.push_back(_name);
  std::string out;
  // The separator goes before each part but the first. City "Oslo", no location, no ip and name
  // "A1" give "Oslo, A1"; with the name alone the result is "A1".
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace qm
