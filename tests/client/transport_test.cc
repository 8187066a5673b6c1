#include <gtest/gtest.h>

#include <string>

#include "client/transport.h"

namespace nevrik::client {
namespace {

TEST(CheckServerURL, HttpsAnywhereButPort80AndHttpOnlyToThisMachineByAddress) {
  constexpr std::string_view kPort80 = " is not a server this client calls: https is never on port 80";
  constexpr std::string_view kOther =
      " is not a server this client calls: one is https, or http only to this machine, by its address "
      "(127.0.0.0/8, ::1)";
  struct Case {
    std::string_view url;
    std::string_view refusal;  // empty: accepted
  } cases[] = {
      {"https://mail.example", ""},
      {"https://mail.example:443/base/path", ""},
      {"HTTPS://mail.example:8443", ""},
      {"https://[2001:db8::1]:81", ""},
      {"http://127.0.0.1", ""},
      {"http://127.0.0.1:80", ""},
      {"http://127.200.3.4:8080", ""},
      {"http://[::1]:9000", ""},
      {"https://mail.example:80", kPort80},
      {"https://mail.example:00080", kPort80},
      {"https://127.0.0.1:80", kPort80},
      {"http://localhost:8080", kOther},
      {"http://[::ffff:127.0.0.1]:8080", kOther},
      {"http://[0:0:0:0:0:0:0:1]:8080", kOther},
      {"http://128.0.0.1", kOther},
      {"http://127.1", kOther},
      {"http://mail.example", kOther},
      {"ftp://127.0.0.1", kOther},
      {"https://", kOther},
      {"https:///v1/", kOther},
      {"https://user@mail.example", kOther},
      {"mail.example", kOther},
  };
  for (const Case& c : cases) {
    Result<http::Url> r = checkServerURL(c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error().message();
      EXPECT_TRUE(CheckServerURL(c.url).ok()) << c.url;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_TRUE(Is(r.error(), ErrServerURL)) << c.url;
    EXPECT_EQ(r.error().message(), "\"" + std::string(c.url) + "\"" + std::string(c.refusal));
    EXPECT_FALSE(CheckServerURL(c.url).ok()) << c.url;
  }
}

TEST(CheckServerURL, RequestsGoToTheReadingThatWasChecked) {
  Result<http::Url> r = checkServerURL("HTTP://127.0.0.1:8080/v1/a?b=c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->String(), "http://127.0.0.1:8080/v1/a?b=c");
  // The quoted URL is cut at 80 characters.
  std::string long_url = "http://localhost/" + std::string(100, 'a');
  Result<http::Url> l = checkServerURL(long_url);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().message().starts_with("\"" + long_url.substr(0, 80) + "\" is not")) << l.error().message();
}

}  // namespace
}  // namespace nevrik::client
