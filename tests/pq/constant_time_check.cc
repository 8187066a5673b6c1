// Run under valgrind's memcheck: the secret inputs of encapsulation and
// decapsulation are marked undefined, so that any branch or table index
// that depends on them is reported.  A valid and a rejected ciphertext both
// go through decapsulation.
#include <valgrind/memcheck.h>

#include <cstdio>

#include "pq/mlkem768.h"

int main() {
  using namespace nevrik::pq;
  std::array<uint8_t, 32> d{1}, z{2}, m{3};
  MlKem768KeyPair kp = MlKem768KeyGen(d, z);

  VALGRIND_MAKE_MEM_UNDEFINED(m.data(), m.size());
  auto enc = MlKem768EncapsulateWith(kp.encapsulation_key, m);
  if (!enc.ok()) return 2;
  VALGRIND_MAKE_MEM_DEFINED(&*enc, sizeof(*enc));

  MlKem768Ciphertext rejected = enc->ciphertext;
  rejected[5] ^= 1;
  // The secret parts of dk: the encoded s-hat and z.
  VALGRIND_MAKE_MEM_UNDEFINED(kp.decapsulation_key.data(), 1152);
  VALGRIND_MAKE_MEM_UNDEFINED(kp.decapsulation_key.data() + 2368, 32);
  for (const MlKem768Ciphertext* ct : {&enc->ciphertext, &rejected}) {
    auto ss = MlKem768Decapsulate(kp.decapsulation_key.span(), *ct);
    if (!ss.ok()) return 2;
    VALGRIND_MAKE_MEM_DEFINED(ss->data(), ss->size());
    bool match = ss->bytes == enc->shared_secret.bytes;
    if (match != (ct == &enc->ciphertext)) return 3;
  }
  std::puts("ok");
  return 0;
}
