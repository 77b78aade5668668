/*
 * Checks how a Server is read from JSON, written back, compared and turned into display text. The
 * reading cases start from raw text, which parse() runs through the JSON parser and then
 * Server::fromJson, so an expectation covers both steps. Tables of cases drive the type rules and
 * the display text, while the round trip and identity tests build their objects by hand. The tests
 * share no state, so their order does not matter.
 */
#include "core/models/server.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "core/errors.h"

namespace qm {
namespace {

Server parse(const std::string& text) { return Server::fromJson(OrderedJson::parse(text)); }

struct FromJsonCase {
  const char* json;
  bool accepted;
};

TEST(ServerFromJson, AcceptsOnlyTheDocumentedTypes) {
  // The largest accepted id is 2^63 - 1; one more must be refused, not wrapped round. 1.0 and 1e3
  // are whole in value but written as floating-point numbers, so they are refused too. Null stands
  // for absence in the optional fields, but not in id or name.
  const FromJsonCase cases[] = {
      {R"({"id":1,"name":"a"})", true},
      {R"({"id":-7,"name":""})", true},
      {R"({"id":9223372036854775807,"name":"a"})", true},
      {R"({"id":1,"name":"a","city":null,"country_code":null,"location":null,"ip":null,"is_online":null})", true},
      {R"({"id":1,"name":"a","extra":[1,2],"other":{"x":1}})", true},
      {R"({"id":"1","name":"a"})", false},
      {R"({"id":1.0,"name":"a"})", false},
      {R"({"id":1.5,"name":"a"})", false},
      {R"({"id":1e3,"name":"a"})", false},
      {R"({"id":9223372036854775808,"name":"a"})", false},
      {R"({"id":null,"name":"a"})", false},
      {R"({"id":true,"name":"a"})", false},
      {R"({"name":"a"})", false},
      {R"({"id":1})", false},
      {R"({"id":1,"name":null})", false},
      {R"({"id":1,"name":5})", false},
      {R"({"id":1,"name":"a","city":5})", false},
      {R"({"id":1,"name":"a","country_code":false})", false},
      {R"({"id":1,"name":"a","location":["x"]})", false},
      {R"({"id":1,"name":"a","ip":{}})", false},
      {R"({"id":1,"name":"a","is_online":"true"})", false},
      {R"({"id":1,"name":"a","is_online":1})", false},
      {R"([{"id":1,"name":"a"}])", false},
      {R"("server")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.accepted) {
      EXPECT_NO_THROW(parse(c.json));
    } else {
      EXPECT_THROW(parse(c.json), TypeError);
    }
  }
}

TEST(ServerFromJson, ReadsEveryFieldAndDefaultsOnlineToTrue) {
  Server full = parse(
      R"({"id":42,"name":"Frankfurt-1","city":"Frankfurt","country_code":"DE","location":"Germany","ip":"10.0.0.1","is_online":false})");
  EXPECT_EQ(full.id(), 42);
  EXPECT_EQ(full.name(), "Frankfurt-1");
  EXPECT_EQ(full.city(), "Frankfurt");
  EXPECT_EQ(full.countryCode(), "DE");
  EXPECT_EQ(full.location(), "Germany");
  EXPECT_EQ(full.ip(), "10.0.0.1");
  EXPECT_FALSE(full.isOnline());

  Server bare = parse(R"({"id":3,"name":"x"})");
  // This tests presence, not emptiness: an optional holding "" would count as true here.
  EXPECT_FALSE(bare.city() || bare.countryCode() || bare.location() || bare.ip());
  EXPECT_TRUE(bare.isOnline());
  EXPECT_TRUE(parse(R"({"id":3,"name":"x","is_online":null})").isOnline());
}

TEST(ServerToJson, KeepsRecordOrderAndLeavesOutAbsentFields) {
  // The input has its keys in reverse, so the expected order can only come from toJson(). The null
  // is_online comes back as true because the default was filled in while reading.
  EXPECT_EQ(parse(R"({"is_online":null,"name":"x","id":3})").toJson().dump(),
            R"({"id":3,"name":"x","is_online":true})");
  EXPECT_EQ(
      parse(R"({"ip":"1.2.3.4","is_online":false,"location":"L","country_code":"NL","city":"C","name":"n","id":-5})")
          .toJson()
          .dump(),
      R"({"id":-5,"name":"n","city":"C","country_code":"NL","location":"L","ip":"1.2.3.4","is_online":false})");
  // Empty texts are values, so they are written back.
  EXPECT_EQ(parse(R"({"id":1,"name":"","location":""})").toJson().dump(),
            R"({"id":1,"name":"","location":"","is_online":true})");
}

TEST(ServerToJson, RoundTripsEveryField) {
  // One absent text, one empty text and a false flag: a round trip that confused absent with
  // empty, or lost the flag and fell back to true, would show.
  Server s(7, "Имя", "Город", std::nullopt, "", "::1", false);
  Server back = Server::fromJson(s.toJson());
  EXPECT_EQ(back.id(), s.id());
  EXPECT_EQ(back.name(), s.name());
  EXPECT_EQ(back.city(), s.city());
  EXPECT_EQ(back.countryCode(), s.countryCode());
  EXPECT_EQ(back.location(), s.location());
  EXPECT_EQ(back.ip(), s.ip());
  EXPECT_EQ(back.isOnline(), s.isOnline());
}

TEST(ServerIdentity, IsTheIdAlone) {
  Server a(1, "a", "x");
  Server sameId(1, "b", std::nullopt, std::nullopt, "y", "1.1.1.1", false);
  Server other(2, "a", "x");
  EXPECT_EQ(a, sameId);
  // Equal servers must hash alike, or the set lookup below could miss sameId, which was never
  // inserted itself.
  EXPECT_EQ(std::hash<Server>{}(a), std::hash<Server>{}(sameId));
  EXPECT_NE(a, other);
  std::unordered_set<Server> set{a, other};
  EXPECT_EQ(set.count(sameId), 1u);
  EXPECT_EQ(set.size(), 2u);
}

struct DisplayCase {
  std::optional<std::string> city, location, ip;
  std::string name;
  std::string expected;
};

TEST(ServerDisplayName, JoinsPlaceAddressAndName) {
  const DisplayCase cases[] = {
      {"City", "Location", "1.2.3.4", "Name", "Location, 1.2.3.4, Name"},
      {std::nullopt, std::nullopt, std::nullopt, "Name", "Name"},
      {"City", std::nullopt, std::nullopt, "Name", "City, Name"},
      {"City", "", std::nullopt, "Name", "Name"},  // an empty location hides the city
      {"", std::nullopt, "", "Name", "Name"},
      {std::nullopt, std::nullopt, "1.2.3.4", "", "1.2.3.4, "},  // the name is always appended
      {std::nullopt, std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // The country code is "DE" in all cases and appears in no expected text, so it must stay out
    // of the display name.
    Server s(1, c.name, c.city, "DE", c.location, c.ip);
    EXPECT_EQ(s.displayName(), c.expected);
  }
}

}  // namespace
}  // namespace qm
