// Creation of every thread the library and the host start. The system may refuse a thread
// (a process or user thread limit, no memory for its stack); std::thread then throws, and an
// uncaught throw on a library or session thread ends the whole process. LaunchThread turns
// the refusal into a return value with the reason, so each owner can refuse or retry what
// needed the thread and leave everything else running.
//
// Tests make creation fail through FailThreadLaunches, by thread name, as the system would
// (EAGAIN), without exhausting the machine.
//
// Threads: any thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

// Starts `body` on a new thread stored in `thread` (which must not hold a joinable thread).
// `name` says which thread it is, for the caller's log line and for the test hook. False,
// with `thread` left empty and `error` (when given) set to the reason, when no thread could
// be created.
bool LaunchThread(std::thread& thread, const char* name, std::function<void()> body,
                  std::string* error = nullptr);

// Tests: the next `count` launches of threads named `name` fail (negative: every launch until
// ResetThreadLaunchFailures); "" matches every name.
void FailThreadLaunches(const std::string& name, int count);
void ResetThreadLaunchFailures();

// Tests: the next launch of a thread named `name` holds its creator inside LaunchThread,
// after the new thread has started, until ReleaseHeldLaunch: the new thread runs (and may
// end) before its creator has seen the launch succeed, as a scheduler may have it.
void HoldNextLaunch(const std::string& name);
// Waits (real time) until a creator is held; false after `timeoutMs`.
bool WaitLaunchHeld(int timeoutMs);
void ReleaseHeldLaunch();

}  // namespace platform
