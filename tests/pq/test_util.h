// Helpers shared by the pq tests: hex and the shared vector files.
#ifndef NEVRIK_TESTS_PQ_TEST_UTIL_H_
#define NEVRIK_TESTS_PQ_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/bytes.h"

namespace nevrik::pq::testing {

inline Buffer Hex(std::string_view h) {
  Buffer b;
  EXPECT_TRUE(HexDecode(h, &b)) << h;
  return b;
}

inline std::string ReadShared(const std::string& relative) {
  std::ifstream in(std::string(NEVRIK_SHARED_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline nlohmann::json LoadJson(const std::string& relative) {
  return nlohmann::json::parse(ReadShared(relative));
}

inline bool LongTests() {
  const char* v = std::getenv("NEVRIK_TEST_LONG");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace nevrik::pq::testing

#endif  // NEVRIK_TESTS_PQ_TEST_UTIL_H_
