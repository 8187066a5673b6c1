// The ASCII armor of an SSH signature, exactly as this system writes it:
//
//   -----BEGIN SSH SIGNATURE-----
//   <standard base64 of the blob, lines of 70 characters>
//   -----END SSH SIGNATURE-----
//
// LF only, no header lines, no blank line.  Reading is strict (Dearmor in
// protocol/signature.h adds the one-form rule on top of the text rules here).
#ifndef NEVRIK_PROTOCOL_ARMOR_H_
#define NEVRIK_PROTOCOL_ARMOR_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace nevrik::protocol {

inline constexpr std::string_view kArmorBegin = "-----BEGIN SSH SIGNATURE-----";
inline constexpr std::string_view kArmorEnd = "-----END SSH SIGNATURE-----";
inline constexpr size_t kArmorLineLength = 70;
// The most an armored signature may be when read, for any identity type.
inline constexpr size_t kMaxArmoredSize = 947;

inline constexpr Sentinel ErrSignatureTooLong{"a signature is longer than the most a signature may be"};
inline constexpr Sentinel ErrArmorBegin{"a signature starts with -----BEGIN SSH SIGNATURE-----"};
inline constexpr Sentinel ErrArmorEnd{"a signature ends with -----END SSH SIGNATURE----- and a line feed"};
inline constexpr Sentinel ErrArmorBase64{"the signature is not valid base64"};

std::string Armor(ByteSpan blob);

// The blob between the markers, checking the size bound, the two marker
// lines and the base64 (line feeds removed); not the one form.
Result<Buffer> DearmorText(std::string_view armored);

}  // namespace nevrik::protocol

#endif  // NEVRIK_PROTOCOL_ARMOR_H_
