// A response's fields: the lines they go on the wire as, each name once.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "serving/http/responseFields.hpp"

namespace brontavel {
namespace {

// The pairs in sets are applied from left to right to a fresh ResponseFields, and lines is the
// exact text expected afterwards, so a name that is kept twice or in the wrong place fails the
// comparison. The what text is printed only on failure.
struct FieldsCase {
  char const* what;
  std::vector<std::pair<std::string, std::string>> sets;
  char const* lines;
};

TEST(ResponseFields, HoldEachNameOnceInTheOrderLastSet) {
  std::string const longValue(300, 'v');
  for (auto const& c : std::vector<FieldsCase>{
           {"none", {}, ""},
           {"one", {{"Content-Type", "text/plain"}}, "Content-Type: text/plain\r\n"},
           {"two in order", {{"A", "1"}, {"B", "2"}}, "A: 1\r\nB: 2\r\n"},
           {"a name set again, in another case, replaces it and goes last",
            {{"A", "1"}, {"B", "2"}, {"a", "3"}}, "B: 2\r\na: 3\r\n"},
           {"a value holding \": \" does not hide the next name",
            {{"A", "x: y"}, {"B", "2"}, {"B", "3"}}, "A: x: y\r\nB: 3\r\n"},
           {"an empty value", {{"A", ""}, {"B", "2"}, {"A", "1"}}, "B: 2\r\nA: 1\r\n"},
       }) {
    serving::ResponseFields fields;
    for (auto const& [name, value] : c.sets) fields.set(name, value);
    EXPECT_EQ(fields.lines(), c.lines) << c.what;
    // Names that were replaced must still be found. In the case that sets A, B and a, only "a: 3"
    // is left of the first name, yet has("A") is true because lookup ignores case.
    for (auto const& [name, value] : c.sets) EXPECT_TRUE(fields.has(name)) << c.what;
    EXPECT_FALSE(fields.has("Content")) << c.what << ": a prefix of a name is not the name";
  }

  serving::ResponseFields fields;
  fields.set("Location", longValue);
  fields.set("X", "1");
  EXPECT_EQ(fields.lines(), "Location: " + longValue + "\r\nX: 1\r\n") << "past the response's own room";
  // After release() the same object must answer as if nothing had been set, for both the text and
  // the lookup.
  fields.release();
  EXPECT_EQ(fields.lines(), "");
  EXPECT_FALSE(fields.has("Location"));
}

}  // namespace
}  // namespace brontavel
