// The one descriptor besides the standard streams that children started through startChild
// keep: the data folder's lock, so that it stays taken until none of them can still write.
#pragma once

namespace kelvane::platform {

// -1: none.
void keepLockInChildren(int fd);

}  // namespace kelvane::platform
