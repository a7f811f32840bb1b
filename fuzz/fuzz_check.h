// The one way a fuzz target reports a broken expectation: a trap, which libFuzzer records as a
// crash together with the input that caused it.
#pragma once

namespace velmorin::fuzzing {

inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace velmorin::fuzzing
