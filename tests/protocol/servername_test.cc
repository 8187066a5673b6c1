/*
 * Pins down how a raw host string becomes a server name and which strings already count as one.
 * The first test feeds hosts to the rewriting function, the second feeds names straight to the
 * checker. The checker does not rewrite: it refuses "Host", although the rewriting turns "HOST"
 * into "host".
 */
#include "protocol/servername.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/pass.h"

namespace nevrik::protocol {
namespace {

TEST(ServerNameTest, FromHost) {
  // Ports 443 and 80 are dropped, as is an empty port, and a leading zero goes: 08080 gives 8080.
  // A port that is no valid number, such as x1 or 99999, is kept as written, with no error.
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"Relay:443", "relay"},     {"host:8080", "host:8080"}, {"host:08080", "host:8080"},
      {"host:", "host"},          {"[::1]", "[::1]"},         {"[::1]:80", "[::1]"},
      {"[::1]:8443", "[::1]:8443"}, {"HOST", "host"},         {"host:99999", "host:99999"},
      {"host:x1", "host:x1"},     {"host:0", "host:0"},       {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerName(c.host), c.want) << c.host;
}

TEST(ServerNameTest, Check) {
  const std::string label63(63, 'a');
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a');  // 254 bytes
  // Dropping the first letter leaves labels of 62, 63, 63 and 62 bytes, so the total length is
  // what separates this accepted name from the refused one.
  const std::string long253 = long254.substr(1);
  ASSERT_EQ(long254.size(), 254u);
  const std::string refused[] = {"host:80", "host:443", "host:0", "host:65536", "host:08080", "Host", "[127.0.0.1]",
                                 "-host", "host-", "a..b", ".host", "host.", "", "host:", long254,
                                 std::string(64, 'a'), "[::1", "::1", "[::g]", "[::1%eth0]", "[]", "ho_st", "[::1]:443"};
  for (const std::string& name : refused) {
    Error e = CheckServerName(name);
    EXPECT_TRUE(Is(e, ErrBadPass)) << name;
  }
  for (const std::string& name : {std::string("127.0.0.1:8443"), std::string("[::1]:8443"), std::string("relay"),
                                  std::string("mail.example.org"), std::string("x-1.y:65535"), label63, long253,
                                  std::string("[2001:db8::1]"), std::string("[::ffff:1.2.3.4]")}) {
    EXPECT_TRUE(CheckServerName(name).ok()) << name;
  }
  EXPECT_EQ(CheckServerName("host:80").message(),
            "bad pass: the server's name is its host, lowercase, with a port only when that is neither 80 nor 443");
}

}  // namespace
}  // namespace nevrik::protocol
