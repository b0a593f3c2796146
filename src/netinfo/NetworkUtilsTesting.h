// The enumeration's hook for tests (not installed, not exported: tests link the static
// library).
#pragma once

namespace netinfo_testing {
// Closes and forgets the process-wide wireless client handle, so that a test can watch
// the next wireless pass open it. Not for production use: the library never closes it.
void ResetWirelessHandle();
}  // namespace netinfo_testing
