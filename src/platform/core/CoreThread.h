// Per-thread facts of the messaging core that several of its files share: the thread's id
// as GetCurrentThreadId hands it out, its kernel thread id for priority changes, and whether
// a thread id has ended.
// Internal to src/platform/core.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <string>

#include "platform/win/Types.h"

namespace platform {
namespace core {

// The kernel thread id of a thread that has used this layer, or 0 when that thread has
// never called into it (or has ended). Any thread may ask.
pid_t KernelThreadIdOf(pthread_t thread);

// Whether the thread that was given this id (by GetCurrentThreadId) has ended. Ids are
// never reused here, but Windows reuses them: a post to an ended thread's id may reach a
// newer thread there, so debug builds treat it as a fault of the caller.
bool ThreadIdEnded(DWORD threadId);

// Aborts with "<call>: <what>" in debug builds; release builds go on (the call then fails
// as documented). For uses that Windows cannot catch and may turn into harm.
void AbortOnMisuse(const char* call, const std::string& what);

}  // namespace core
}  // namespace platform
