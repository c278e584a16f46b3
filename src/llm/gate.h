#pragma once
// The call-rate gate: the starts of gated language-model calls stay at least
// one second apart across the process. Callers waiting in the same gap are
// let through together (it spaces from the last stamp; it is no queue). The
// lock is never held while sleeping.

#include <chrono>
#include <functional>

#include "runtime/runtime.h"

namespace llm {

runtime::Task<void> enforce_llm_interval();

// Tests: the clock and the sleeper the gate uses, and a fresh gate.
struct GateClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<runtime::Task<void>(std::chrono::steady_clock::duration)> sleep;
};
void set_gate_clock_for_tests(GateClock clock);
void reset_gate_for_tests();

}  // namespace llm
