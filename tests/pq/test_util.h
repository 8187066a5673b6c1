// Helpers shared by the pq tests: hex and the vector files of tests/data.
#ifndef NEVRIK_TESTS_PQ_TEST_UTIL_H_
#define NEVRIK_TESTS_PQ_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/bytes.h"
#include "support/testing.h"

namespace nevrik::pq::testing {

inline Buffer Hex(std::string_view h) {
  Buffer b;
  EXPECT_TRUE(HexDecode(h, &b)) << h;
  return b;
}

// A file of tests/data; empty, with a failure naming it, when it is missing.
inline std::string ReadData(const std::string& relative) {
  std::optional<std::string> text = nevrik::testing::ReadTestData(relative);
  if (!text) ADD_FAILURE() << "missing test data file " << nevrik::testing::TestDataPath(relative);
  return text.value_or("");
}

// A JSON file of tests/data; an empty object, with a failure naming the
// file, when it is missing or not JSON.
inline nlohmann::json LoadJson(const std::string& relative) {
  std::string text = ReadData(relative);
  if (text.empty()) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "test data file " << nevrik::testing::TestDataPath(relative) << " is not JSON";
    return nlohmann::json::object();
  }
  return j;
}

inline bool LongTests() {
  const char* v = std::getenv("NEVRIK_TEST_LONG");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace nevrik::pq::testing

#endif  // NEVRIK_TESTS_PQ_TEST_UTIL_H_
