// Refusals and failures of the self-update, as kinds that the messages module words for the
// user (declared apart from the shared sentinels: only the update and the messages use them).
#pragma once

#include "error.h"

namespace kelvane::errors {

extern const ErrorKind updateNotFound;     // no release that this program can install is known
extern const ErrorKind updateBusy;         // downloads or installations are running
extern const ErrorKind updateMismatch;     // the download does not match the signed release
extern const ErrorKind updateNoAccess;     // the program's folder cannot be written
extern const ErrorKind updateUnreachable;  // neither download attempt got the file

}  // namespace kelvane::errors
