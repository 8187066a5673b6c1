/*
 * Reads a file of root certificates and hands back their PEM text, written anew from the parsed
 * certificates. The path is checked, the file is read under a size bound, and its owner and mode
 * are checked before its text is parsed. Parsing walks the text block by block, shortening one
 * string_view as it goes, and the first bad block ends the reading with an error. A result that is
 * not an error therefore holds at least one certificate.
 */
#include "client/cafile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/base64.h"
#include "base/text.h"
#include "client/keyfile.h"
#include "client/readfile_internal.h"
#include "client/worded_internal.h"

namespace nevrik::client {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

struct PemBlock {
  std::string_view type;
  bool headers = false;
  std::string_view body;  // between the type line and the END line
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The rest of the line at pos, without its end of line.
std::string_view LineAt(std::string_view text, size_t pos) {
  size_t nl = text.find('\n', pos);
  return text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the next PEM block from *text, dropping what it read (text before
// the block and the block itself).  A BEGIN line without a well-formed
// type or without its END line is text, skipped like any other.
bool NextBlock(std::string_view* text, PemBlock* block) {
  size_t from = 0;
  for (;;) {
    size_t at = text->find(kBegin, from);
    if (at == std::string_view::npos) {
      *text = {};
      return false;
    }
    // The search resumes just past this marker, so every `continue` below makes progress and a
    // good block further on is still found.
    from = at + kBegin.size();
    if (at != 0 && (*text)[at - 1] != '\n') continue;
    std::string_view line = LineAt(*text, from);
    size_t dashes = line.find(kDashes);
    if (dashes == std::string_view::npos || !TrimBlanks(line.substr(dashes + kDashes.size())).empty()) continue;
    std::string_view type = line.substr(0, dashes);
    size_t body_start = from + line.size();
    if (body_start < text->size()) body_start++;  // the "\n"
    // The END line names the same type and starts a line.
    std::string end_line;
    end_line.reserve(1 + kEnd.size() + type.size() + kDashes.size());
    end_line.append("\n").append(kEnd).append(type).append(kDashes);
    size_t end;
    // With an empty body the END line sits right at body_start, whose "\n" is already behind it,
    // so the search below, which wants a leading "\n", would miss it.
    if (text->substr(body_start).starts_with(std::string_view(end_line).substr(1))) {
      end = body_start;
    } else {
      size_t e = text->find(end_line, body_start);
      if (e == std::string_view::npos) continue;
      end = e + 1;
    }
    // end_line counts a leading "\n" that is not part of the END line, hence the - 1.
    std::string_view after = LineAt(*text, end + end_line.size() - 1);
    if (!TrimBlanks(after).empty()) continue;
    block->type = type;
    // The type and body are views into the caller's text and hold only as long as it does.
    block->body = text->substr(body_start, end - body_start);
    // Headers ("Name: value" lines) come first; base64 has no ":".
    block->headers = block->body.find(':') != std::string_view::npos;
    // The "\n" after the END line stays in front of the remaining text, so a BEGIN line directly
    // below still passes the start-of-line test.
    size_t next = end + end_line.size() - 1 + after.size();
    *text = text->substr(std::min(next, text->size()));
    return true;
  }
}

std::string OpenSSLWords() {
  // Takes the earliest queued error, then empties the thread's queue so that no later OpenSSL call
  // reports what is left of this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unreadable DER";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

Result<CAFile> ParseCAFile(const std::string& path, std::string_view text) {
  CAFile out;
  PemBlock block;
  int number = 0;
  while (NextBlock(&text, &block)) {
    ++number;
    if (block.type != "CERTIFICATE" || block.headers) {
      return Worded(ErrCAFileBlock, path + ": PEM block " + std::to_string(number) + " is of type " +
                                        QuotePrefix(block.type, 40) + ": a CA file holds certificates alone");
    }
    std::string b64;
    b64.reserve(block.body.size());
    for (char c : block.body)
      if (!IsBlank(c)) b64.push_back(c);
    std::optional<Buffer> der = Base64Decode(b64, Base64::kStd);
    std::string words;
    if (!der) {
      words = "its contents are not base64";
    } else {
      // d2i_X509 moves p past what it parsed. If 900 decoded bytes begin with an 880-byte
      // certificate, p stops 20 short of the end and the block is refused.
      const unsigned char* p = der->data();
      std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
      if (!cert) {
        words = OpenSSLWords();
      } else if (p != der->data() + der->size()) {
        words = "bytes follow the certificate";
      } else {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        char* data = nullptr;
        long n = 0;
        if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 || (n = BIO_get_mem_data(bio.get(), &data)) <= 0) {
          words = OpenSSLWords();
        } else {
          // data points into the BIO's own memory, so it is copied out before bio goes out of
          // scope.
          out.pem.append(data, static_cast<size_t>(n));
          out.count++;
          continue;
        }
      }
    }
    // Reached only with words set; a good certificate has already gone on to the next block.
    return Worded(ErrCANotCertificate, path + ": PEM block " + std::to_string(number) + " is not a certificate",
                  Error::New(words));
  }
  if (out.count == 0) return Worded(ErrCAFileEmpty, path + " holds no PEM certificate");
  return out;
}

Result<CAFile> ReadCAFile(const std::string& path) {
  if (Error e = CheckConfigFile(path); !e.ok()) return e;
  Result<FileBytes> text = readFile(path, kMaxCAFileSize);
  if (!text.ok()) {
    if (Is(text.error(), ErrFileTooLarge)) return Wrap(path, text.error());
    return text.error();
  }
  // The second check judges the owner and mode that readFile returned with the bytes, since the
  // file at path may have changed after the first.
  if (Error e = CheckConfigFile(path, text->owner, text->mode); !e.ok()) return e;
  return ParseCAFile(path, text->data);
}

}  // namespace nevrik::client
