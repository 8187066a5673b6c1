// The revocation file: the mailbox's own revocation record, written once
// by init to a file outside the mailbox, so that its owner can still end
// the address after losing the mailbox or its identity key.
//
//   NEVRIK_TRY(checkRevocationFile(m));   // first, before init makes anything
//   ...                                    // init's work, under the write lock
//   NEVRIK_TRY(writeRevocationFile(m));   // last, when that work succeeded
//
// The file (Mailbox::revocationFile, F) holds one line: the record as
// compact JSON with "<", ">" and "&" escaped, then LF.  It is made private
// (0600) and never replaces anything: a private temporary file in F's
// directory, ".<F's base name>.tmp", is written and flushed, then linked
// to F, so F is either absent or whole, whatever stops the write.  A
// leftover temporary file is removed by the next write.
#ifndef NEVRIK_CLIENT_REVOCATIONFILE_H_
#define NEVRIK_CLIENT_REVOCATIONFILE_H_

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/layout.h"

namespace nevrik::client {

class Mailbox;

// Something is at the revocation file's path already (a dangling link
// counts): "revocation-file, <path>, is there already: ...".
class RevocationFileThere final : public ErrorValue {
 public:
  explicit RevocationFileThere(std::string path) : Path(std::move(path)) {}
  std::string Message() const override;
  const std::string Path;
};
Error revocationFileThere(const std::string& path);

// The places a revocation file may not lie in or be: "identity-file's
// directory", then every directory of the layout, in the layout's order.
std::vector<layoutPart> revocationFileDirs(const Mailbox& m);

// Whether the record may be written to m.revocationFile: its directory
// exists, nothing is there yet, and it lies inside none of
// revocationFileDirs.  Nothing is written.
Error checkRevocationFile(const Mailbox& m);

// Writes the mailbox's revocation record (client/revocation.h's
// revocation) to m.revocationFile.  Runs inside a writer lock wrapper.  A
// failure leaves no file at the path (one that was there already is left
// as it was, with revocationFileThere).
Error writeRevocationFile(Mailbox& m);

}  // namespace nevrik::client

#endif  // NEVRIK_CLIENT_REVOCATIONFILE_H_
