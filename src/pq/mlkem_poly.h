// The arithmetic of ML-KEM: polynomials of Z_q[X]/(X^256 + 1), q = 3329,
// their NTT, sampling, compression and byte encodings, named as FIPS 203
// names them.  Internal to pq; the tests reach it.
//
// Coefficients are kept reduced, in [0, q).  Every function that may see a
// secret runs without secret-dependent branches or table indexes.
#ifndef NEVRIK_PQ_MLKEM_POLY_H_
#define NEVRIK_PQ_MLKEM_POLY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace nevrik::pq::mlkem {

inline constexpr uint16_t kQ = 3329;
inline constexpr size_t kN = 256;

using Poly = std::array<uint16_t, kN>;

// a + b, a - b and a * b mod q, for reduced inputs.
uint16_t FieldAdd(uint16_t a, uint16_t b);
uint16_t FieldSub(uint16_t a, uint16_t b);
uint16_t FieldMul(uint16_t a, uint16_t b);
// x mod q for x < 2^26.
uint16_t FieldReduce(uint32_t x);

void PolyAdd(Poly& f, const Poly& g);  // f += g
void PolySub(Poly& f, const Poly& g);  // f -= g
// f += g * h, in the NTT domain (MultiplyNTTs, accumulated).
void MultiplyNTTsAdd(Poly& f, const Poly& g, const Poly& h);

void NTT(Poly& f);
void NTTInverse(Poly& f);

// SampleNTT of the 34-byte seed rho || j || i.
Poly SampleNTT(ByteSpan seed);
// SamplePolyCBD for eta = 2: input is 128 bytes.
Poly SamplePolyCBD2(std::span<const uint8_t, 128> input);

// Compress_d and Decompress_d, coefficient-wise, for 1 <= d <= 11.
uint16_t Compress(uint16_t x, unsigned d);
uint16_t Decompress(uint16_t y, unsigned d);
void PolyCompress(Poly& f, unsigned d);
void PolyDecompress(Poly& f, unsigned d);

// ByteEncode_d of f into 32 * d bytes.  The coefficients must be below 2^d.
void ByteEncode(const Poly& f, unsigned d, std::span<uint8_t> out);
// ByteDecode_d of 32 * d bytes.  For d = 12 the coefficients are reduced mod q.
Poly ByteDecode(ByteSpan in, unsigned d);
// True when all 256 12-bit values in the 384 bytes are below q.
bool ByteDecode12IsCanonical(ByteSpan in);

}  // namespace nevrik::pq::mlkem

#endif  // NEVRIK_PQ_MLKEM_POLY_H_
