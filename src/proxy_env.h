#pragma once

namespace vellorin {

// Makes every outbound client that honours the proxy environment bypass the proxy for loopback:
// unites the entries of no_proxy and NO_PROXY (split at commas, blanks kept), drops the empty
// entry, adds 127.0.0.1, ::1 and localhost, sorts in plain character order and writes the
// comma-joined list into both variables.
void merge_no_proxy_env();

}  // namespace vellorin
