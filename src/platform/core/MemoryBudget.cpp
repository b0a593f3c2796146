/*
 * Keeps process-wide relaxed atomic counters for charged bytes, their high-water mark and a limit.
 * Charging does not consult the limit, so MemoryFits gives a momentary answer and reserves
 * nothing.
 */
#include "platform/MemoryBudget.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<std::size_t> gBudget{kDefaultMemoryBudget};
std::atomic<std::size_t> gInUse{0};
std::atomic<std::size_t> gPeak{0};
}  // namespace

void SetMemoryBudget(std::size_t bytes) {
    // Zero becomes 1, so the stored budget is never 0.
    gBudget.store(bytes == 0 ? 1 : bytes, std::memory_order_relaxed);
}

std::size_t MemoryBudget() {
    return gBudget.load(std::memory_order_relaxed);
}

std::size_t MemoryInUse() {
    return gInUse.load(std::memory_order_relaxed);
}

std::size_t MemoryPeak() {
    return gPeak.load(std::memory_order_relaxed);
}

void ResetMemoryPeak() {
    gPeak.store(gInUse.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void ChargeMemory(std::size_t bytes) {
    const std::size_t now = gInUse.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t peak = gPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop stops once a total at least this high is
    // recorded.
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void ReturnMemory(std::size_t bytes) {
    gInUse.fetch_sub(bytes, std::memory_order_relaxed);
}

bool MemoryFits(std::size_t more) {
    const std::size_t budget = MemoryBudget();
    const std::size_t used = MemoryInUse();
    // Testing used first keeps the subtraction from wrapping when charges exceed the budget.
    return used <= budget && more <= budget - used;
}

}  // namespace platform
