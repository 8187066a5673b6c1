// Reads the input as a script of wire reads: each first byte picks the next
// read.  Successful reads must stay in bounds and write back to the bytes
// they came from.
#include <cstdlib>
#include <cstring>

#include "ssh/wire.h"

using nevrik::ByteSpan;
using nevrik::ssh::Reader;
using nevrik::ssh::Writer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(ByteSpan(data, size));
  while (!r.empty()) {
    uint8_t op = 0;
    if (!r.ReadByte(&op).ok()) break;
    size_t before = r.position();
    ByteSpan span;
    Writer w;
    bool ok = false;
    switch (op % 6) {
      case 0: {
        uint32_t v;
        if ((ok = r.ReadUint32(&v).ok())) w.PutUint32(v);
        break;
      }
      case 1: {
        uint64_t v;
        if ((ok = r.ReadUint64(&v).ok())) w.PutUint64(v);
        break;
      }
      case 2:
        if ((ok = r.ReadString(&span).ok())) w.PutString(span);
        break;
      case 3:
        if ((ok = r.ReadMpint(&span).ok())) w.PutMpint(span);
        break;
      case 4: {
        std::vector<std::string_view> names;
        if ((ok = r.ReadNameList(&names).ok())) w.PutNameList(names);
        break;
      }
      case 5:
        ok = r.ReadMpintLenient(&span).ok();
        break;
    }
    if (!ok) {
      if (r.position() != before) std::abort();  // a failed read moved the reader
      break;
    }
    ByteSpan read = r.since(before);
    if (op % 6 != 5 && (w.buffer().size() != read.size() || std::memcmp(w.buffer().data(), read.data(), read.size())))
      std::abort();  // what was read does not write back the same
  }
  return 0;
}
