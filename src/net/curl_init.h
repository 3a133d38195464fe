// libcurl's process-wide set-up, done once before the first handle from any thread.
#pragma once

namespace kelvane::net {

void initCurl();

}  // namespace kelvane::net
