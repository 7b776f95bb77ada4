// The internal seams the benchmark driver reaches when it is linked with the
// library's objects rather than the shipped library.
#include "testing.hpp"

extern "C" void zel_bench_set_durability(int enabled) { zel::testing::set_durability(enabled != 0); }
