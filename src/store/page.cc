/*
 * Translates page headers, meta pages, tree elements and bucket values between bytes and structs.
 * Tree pages are read in two steps: OpenNodePage proves that the element table fits, and
 * ReadElement relies on that before it checks where the key and value lie. The views handed out
 * point into the caller's bytes, which must outlive them.
 */
#include "store/page_internal.h"

namespace nevrik::store {

void WriteHeader(uint8_t* p, const PageHeader& h) {
  Store64(p, h.id);
  Store16(p + 8, h.flags);
  Store16(p + 10, h.count);
  Store32(p + 12, h.overflow);
}

// The FNV-1a hash: each byte is mixed in before the multiplication, which wraps modulo 2^64.
// Stored metas depend on this exact result.
uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool DecodeMeta(const uint8_t* page, size_t size, Meta* out) {
  if (size < kPageHeaderSize + kMetaBodySize) return false;
  const uint8_t* b = page + kPageHeaderSize;
  if (Load32(b) != kMagic || Load32(b + 4) != kVersion) return false;
  // The checksum covers the 56 body bytes before it but not the page header. It is compared before
  // the first field is copied, so a rejected page leaves out untouched.
  if (Load64(b + 56) != Fnv1a64(b, kMetaChecksummed)) return false;
  out->page_size = Load32(b + 8);
  out->flags = Load32(b + 12);
  out->root = Load64(b + 16);
  out->sequence = Load64(b + 24);
  out->freelist = Load64(b + 32);
  out->high_water = Load64(b + 40);
  out->txid = Load64(b + 48);
  return true;
}

void EncodeMeta(const Meta& m, Pgid id, uint8_t* page) {
  std::memset(page, 0, kPageHeaderSize + kMetaBodySize);
  WriteHeader(page, {id, kMetaPage, 0, 0});
  uint8_t* b = page + kPageHeaderSize;
  Store32(b, kMagic);
  Store32(b + 4, kVersion);
  Store32(b + 8, m.page_size);
  Store32(b + 12, m.flags);
  Store64(b + 16, m.root);
  Store64(b + 24, m.sequence);
  Store64(b + 32, m.freelist);
  Store64(b + 40, m.high_water);
  Store64(b + 48, m.txid);
  // This has to be the last store, since it hashes the body fields written above.
  Store64(b + 56, Fnv1a64(b, kMetaChecksummed));
}

bool OpenNodePage(const uint8_t* data, size_t size, NodePage* out) {
  if (size < kPageHeaderSize) return false;
  PageHeader h = ReadHeader(data);
  if (h.flags != kLeafPage && h.flags != kBranchPage) return false;
  // Only the table is checked here, not keys or values. A 512-byte page has room for at most 31
  // elements, as 16 + 31 * 16 = 512.
  if (kPageHeaderSize + size_t{h.count} * kElementSize > size) return false;
  *out = {data, size, h.flags == kLeafPage, h.count};
  return true;
}

// On a false return out may already be partly changed. For a leaf, child keeps whatever value it
// had.
bool ReadElement(const NodePage& page, size_t i, Element* out) {
  if (i >= page.count) return false;
  const size_t at = kPageHeaderSize + i * kElementSize;
  const uint8_t* e = page.data + at;
  // For a branch vsize stays 0, which makes its value an empty view.
  uint64_t key_at, ksize, vsize = 0;
  if (page.leaf) {
    out->flags = Load32(e);
    key_at = at + uint64_t{Load32(e + 4)};
    ksize = Load32(e + 8);
    vsize = Load32(e + 12);
  } else {
    out->flags = 0;
    key_at = at + uint64_t{Load32(e)};
    ksize = Load32(e + 4);
    out->child = Load64(e + 8);
  }
  // Each term is below 2^33, so the sum cannot wrap.
  if (key_at + ksize + vsize > page.size) return false;
  out->key = AsView(page.data + key_at, ksize);
  out->value = AsView(page.data + key_at + ksize, vsize);
  return true;
}

bool DecodeBucketValue(std::string_view value, BucketValue* out) {
  if (value.size() < kBucketHeaderSize) return false;
  const uint8_t* p = AsBytePtr(value);
  out->root = Load64(p);
  out->sequence = Load64(p + 8);
  out->inline_page = {};
  // Root 0 means the bucket's leaf page follows the 16-byte header inside the value itself, so the
  // rest of the value becomes that page's span. Any other root is returned without a range check.
  if (out->root == 0) {
    out->inline_page = value.substr(kBucketHeaderSize);
    NodePage page;
    if (!OpenNodePage(AsBytePtr(out->inline_page), out->inline_page.size(), &page) || !page.leaf) {
      return false;
    }
  }
  return true;
}

}  // namespace nevrik::store
