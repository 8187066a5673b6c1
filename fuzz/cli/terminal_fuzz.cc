// Any bytes typed at the terminal, fed whole and in the pieces the first
// byte chooses: nothing may crash, both feedings agree, the line stays
// within its bound and holds no control byte, and a reading that ended
// takes nothing more.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cli/terminal.h"

using nevrik::ByteSpan;
using nevrik::cli::SecretLineReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 7;
  ByteSpan typed(data + 1, size - 1);

  SecretLineReader whole;
  const size_t used = whole.Feed(typed);
  if (used > typed.size()) std::abort();
  if (whole.state() == SecretLineReader::State::kReading && used != typed.size()) std::abort();

  SecretLineReader pieces;
  size_t used_pieces = 0;
  for (size_t at = 0; at < typed.size(); at += piece) {
    used_pieces += pieces.Feed(typed.subspan(at, std::min(piece, typed.size() - at)));
  }
  if (used_pieces != used || pieces.state() != whole.state()) std::abort();
  ByteSpan a = whole.line(), b = pieces.line();
  if (a.size() != b.size() || (a.size() > 0 && std::memcmp(a.data(), b.data(), a.size()) != 0)) std::abort();
  if (a.size() > nevrik::cli::kMaxSecretLine) std::abort();
  for (uint8_t c : a)
    if (c < 0x20) std::abort();
  if (whole.state() != SecretLineReader::State::kReading && whole.Feed(typed) != 0) std::abort();
  return 0;
}
