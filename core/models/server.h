// One server of the VPN service, as the control server lists it and as the client stores it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm {

using OrderedJson = nlohmann::ordered_json;

// Immutable once built. Identity is the id alone: a record from the stored list equals the
// record with the same id in a freshly fetched list, whatever else changed.
class Server {
 public:
  Server(int64_t id, std::string name, std::optional<std::string> city = std::nullopt,
         std::optional<std::string> countryCode = std::nullopt, std::optional<std::string> location = std::nullopt,
         std::optional<std::string> ip = std::nullopt, bool isOnline = true);

  // Throws TypeError when `json` is not an object of the expected shape; no record is built.
  static Server fromJson(const OrderedJson& json);
  // Keys in record order; absent optional fields are left out, never written as null.
  OrderedJson toJson() const;

  // "location or city, ip, name", leaving out what is absent or empty; the name always ends it.
  std::string displayName() const;

  int64_t id() const noexcept { return _id; }
  const std::string& name() const noexcept { return _name; }
  const std::optional<std::string>& city() const noexcept { return _city; }
  const std::optional<std::string>& countryCode() const noexcept { return _countryCode; }
  const std::optional<std::string>& location() const noexcept { return _location; }
  const std::optional<std::string>& ip() const noexcept { return _ip; }
  bool isOnline() const noexcept { return _isOnline; }

  bool operator==(const Server& other) const noexcept { return _id == other._id; }

 private:
  int64_t _id;
  std::string _name;
  std::optional<std::string> _city;
  std::optional<std::string> _countryCode;
  std::optional<std::string> _location;
  std::optional<std::string> _ip;
  bool _isOnline;
};

}  // namespace qm

template <>
struct std::hash<qm::Server> {
  size_t operator()(const qm::Server& s) const noexcept { return std::hash<int64_t>{}(s.id()); }
};
