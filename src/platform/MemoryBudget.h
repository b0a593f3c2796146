// The process's budget for memory held on behalf of network peers: output queued for peers
// that do not take it and the input buffers that hold their frames. Every connection of the
// process charges what it holds here, so peers together cannot pin more than the budget
// beyond each connection's own small floor; a connection whose growth would pass the budget
// ends instead. One count per process: it lives in the shared platform library, so the host
// program and the library see the same figures.
//
// Threads: any thread; the figures are atomics, read without a lock.
#pragma once

#include <cstddef>

namespace platform {

// The default budget: 64 MiB.
constexpr std::size_t kDefaultMemoryBudget = 64u * 1024 * 1024;

// Sets the budget (0 counts as 1 byte: every connection keeps only its floor). The host calls
// it once, before any connection exists; a change later applies to later growth.
void SetMemoryBudget(std::size_t bytes);
std::size_t MemoryBudget();

// Bytes charged now, and the most charged at once since the last ResetMemoryPeak.
std::size_t MemoryInUse();
std::size_t MemoryPeak();
void ResetMemoryPeak();

// Charges or returns bytes (a connection's queue or buffer grew or shrank).
void ChargeMemory(std::size_t bytes);
void ReturnMemory(std::size_t bytes);

// Whether `more` bytes may still be charged: the use stays within the budget.
bool MemoryFits(std::size_t more);

}  // namespace platform
