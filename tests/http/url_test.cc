/*
 * Feeds literal URL texts to ParseUrl and checks what comes out: the split parts and the rebuilt
 * text for those it accepts, and ErrBadUrl for those it refuses. The parsed Url then goes to
 * IsLoopbackHost, so the last table also rests on ParseUrl telling names, IPv4 and IPv6 hosts
 * apart. Each row is a test of its own in a loop, and the text is added to every expectation so
 * that a failure names its row.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace nevrik::http {
namespace {

TEST(ParseUrl, AcceptsAndRebuilds) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    HostKind kind;
    uint16_t port;
    const char* rebuilt;
  } cases[] = {
      {"https://mail.example.org", "https", "mail.example.org", HostKind::kName, 0, "https://mail.example.org"},
      {"HTTPS://Mail.Example.org:8443/v1/a%2Fb?cursor=x&y=1", "https", "Mail.Example.org", HostKind::kName,
       8443, "https://Mail.Example.org:8443/v1/a%2Fb?cursor=x&y=1"},
      {"http://127.0.0.1:8080/v1/", "http", "127.0.0.1", HostKind::kIPv4, 8080, "http://127.0.0.1:8080/v1/"},
      {"http://[::1]:9/x", "http", "::1", HostKind::kIPv6, 9, "http://[::1]:9/x"},
      {"http://[::ffff:127.0.0.1]/", "http", "::ffff:127.0.0.1", HostKind::kIPv6, 0,
       "http://[::ffff:127.0.0.1]/"},
      {"https://h:080/", "https", "h", HostKind::kName, 80, "https://h:080/"},
      {"https://a-b_c.d9/?", "https", "a-b_c.d9", HostKind::kName, 0, "https://a-b_c.d9/?"},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseUrl(c.text);
    // Must be an ASSERT: the lines below reach into the result, which holds a Url only on success.
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->host_kind, c.kind) << c.text;
    EXPECT_EQ(u->port_number, c.port) << c.text;
    EXPECT_EQ(u->String(), c.rebuilt) << c.text;
  }
}

// A host whose last label is a number has to be a full dotted IPv4 address, which is why
// "example.123" fails here while "a-b_c.d9" passes above. Ports must lie within 1 to 65535.
TEST(ParseUrl, RefusesWhatALenientReaderWouldReadOtherwise) {
  for (const char* text : {
           "http://127.1/",             // read elsewhere as 127.0.0.1
           "http://0x7f.0.0.1/",        // hex
           "http://0177.0.0.1/",        // octal
           "http://2130706433/",        // one number
           "http://127.0.0.01/",        // a leading zero
           "http://256.0.0.1/",         // out of range
           "http://1.2.3.4.5/",         // five parts
           "http://example.123/",       // ends in a number
           "http://example.0x1f/",      // ends in a hex number
           "http://127.0.0.1./",        // an empty label
           "http://a..b/",              //
           "http://user@127.0.0.1/",    // user information
           "http://[fe80::1%25eth0]/",  // a zone
           "http://[::1/",              // unclosed
           "http://[::1]x/",            //
           "http://[127.0.0.1]/",       // not IPv6
           "http:///x",                 // no host
           "http://:80/",               //
           "http://h:/",                // empty port
           "http://h:0/",               //
           "http://h:65536/",           //
           "http://h:123456/",          //
           "http://h:8a/",              //
           "http://h/#frag",            // a fragment
           "http://h/a b",              // a blank
           "http://h/%zz",              // a bad escape
           "http://h/%4",               //
           "http://h/\x01",             // a control byte
           "http://h/\xc3\xa9",         // non-ASCII
           "http://h\xc3\xa9/",         //
           "http://exa mple/",          //
           "mailto:x@y",                // no "//"
           "//h/x",                     // no scheme
           "1http://h/",                //
           "",                          //
       }) {
    Result<Url> u = ParseUrl(text);
    EXPECT_FALSE(u.ok()) << text;
    // EXPECT_FALSE doesn't stop the test, so the error is read only when there is one and the
    // remaining texts still run.
    if (!u.ok()) {
      EXPECT_TRUE(Is(u.error(), ErrBadUrl)) << text;
    }
  }
}

// The whole 127.x.x.x range counts, also when mapped into IPv6, and ::1 counts in any spelling, as
// "0:0::1" shows. The name must be exactly localhost, whatever its case: "localhost.example" is an
// ordinary name.
TEST(IsLoopbackHost, Table) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://localhost/", true},   {"http://LocalHost:1/", true},   {"http://127.0.0.1/", true},
      {"http://127.9.8.7/", true},   {"http://[::1]/", true},         {"http://[0:0::1]/", true},
      {"http://[::ffff:127.0.0.2]/", true}, {"http://128.0.0.1/", false}, {"http://localhost.example/", false},
      {"http://[::2]/", false},      {"http://example.org/", false},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(IsLoopbackHost(*u), c.loopback) << c.url;
  }
}

}  // namespace
}  // namespace nevrik::http
