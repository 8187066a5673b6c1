/*
 * Sorts errors by ordered type and identity tests in which the first match decides, with Fatal
 * built on Transient so that no error is both.
 */
#include "client/transient.h"

#include "client/api.h"
#include "client/errors.h"
#include "client/format.h"
#include "client/recv.h"
#include "client/rekey.h"
#include "client/revocation.h"

namespace nevrik::client {

bool Transient(const Error& err) {
  if (err.ok()) return false;
  // Comes before the other tests, so an error that wraps both a revocation and a held lock is not
  // transient.
  if (As<RevokedError>(err) != nullptr) return false;
  if (Is(err, ErrLockHeld())) return true;
  if (NotReady(err)) return true;
  if (As<RenewalOwed>(err) != nullptr) return true;
  if (const RenewalHeld* held = As<RenewalHeld>(err)) return held->transient;
  // A 503 gives true; a 404 gives false, and Fatal then returns true for it.
  if (const APIError* api = As<APIError>(err)) return api->Status >= 500 || api->Status == 429 || api->Status == 408;
  return As<TransportError>(err) != nullptr;
}

bool Fatal(const Error& err) {
  if (err.ok() || Transient(err)) return false;
  return As<RevokedError>(err) != nullptr || As<FormatError>(err) != nullptr || As<APIError>(err) != nullptr ||
         As<RefusedError>(err) != nullptr;
}

}  // namespace nevrik::client
