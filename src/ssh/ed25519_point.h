// Points of the Ed25519 curve (the twisted Edwards curve -x^2 + y^2 =
// 1 + d x^2 y^2 over GF(2^255 - 19)), for checking public keys: decoding,
// canonical re-encoding and the cofactor multiplication.  Only public data
// passes through here, so nothing is constant time.
//
// Decoding follows the common decoder of the ecosystem rather than RFC 8032's
// strict one: y is read from the low 255 bits even when it is p or more (it
// is reduced), and x = 0 with the sign bit set decodes to the point with
// x = 0 (negating zero changes nothing).  Both are exactly the encodings
// whose canonical re-encoding differs from the input, so a check that
// decodes, re-encodes and compares refuses them as non-canonical rather
// than as off the curve.
#ifndef NEVRIK_SSH_ED25519_POINT_H_
#define NEVRIK_SSH_ED25519_POINT_H_

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace nevrik::ssh {

// An element of GF(2^255 - 19): five unsigned limbs of 51 bits each (limb
// i weighs 2^(51 i)), loosely reduced between operations.
using FieldElement = std::array<uint64_t, 5>;

class Ed25519Point {
 public:
  // The neutral element (0, 1).
  static Ed25519Point Identity();
  // The standard base point B.
  static Ed25519Point Base();
  // 32 bytes: y little-endian in the low 255 bits, the sign (low bit) of x
  // in the top bit.  nullopt when the size is wrong or no x fits y.
  static std::optional<Ed25519Point> Decode(ByteSpan encoded);

  // The canonical encoding: y fully reduced, and the sign of x.
  std::array<uint8_t, 32> Encode() const;
  Ed25519Point Add(const Ed25519Point& other) const;
  Ed25519Point Double() const { return Add(*this); }
  // [8] P.
  Ed25519Point MulByCofactor() const;
  bool IsIdentity() const;
  // Equality on the curve (projective coordinates compared as ratios).
  bool Equals(const Ed25519Point& other) const;

 private:
  // Extended coordinates: x = X/Z, y = Y/Z, x y = T/Z.
  FieldElement x_{}, y_{}, z_{}, t_{};
};

// The verdict of the three point checks on an Ed25519 public key, in the
// order they are made.
enum class Ed25519PointVerdict {
  kOk,            // on the curve, canonical, not of small order
  kWrongSize,     // not 32 bytes
  kNotOnCurve,    // y has no x on the curve
  kNonCanonical,  // decodes, but re-encodes to other bytes
  kSmallOrder,    // [8] P is the identity (one of the 8 torsion points)
};
// Mixed-order points (a torsion component beside a prime-order one) are
// accepted: only points that the cofactor takes to the identity are refused.
Ed25519PointVerdict CheckEd25519Point(ByteSpan encoded);

}  // namespace nevrik::ssh

#endif  // NEVRIK_SSH_ED25519_POINT_H_
