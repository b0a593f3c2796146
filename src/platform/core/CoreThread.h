// Per-thread facts of the messaging core that several of its files share: the thread's id
// as GetCurrentThreadId hands it out, and its kernel thread id for priority changes.
// Internal to src/platform/core.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include "platform/win/Types.h"

namespace platform {
namespace core {

// The kernel thread id of a thread that has used this layer, or 0 when that thread has
// never called into it (or has ended). Any thread may ask.
pid_t KernelThreadIdOf(pthread_t thread);

// The calling thread's priority as last set through SetThreadPriority (its pseudo-handle
// or a handle naming it); THREAD_PRIORITY_NORMAL until then.
int& CurrentThreadPriority();

}  // namespace core
}  // namespace platform
