// The oracle's table of cases: slice size x impulse-response length x routing,
// each case with deterministic signals long enough to reach full overlap of
// every partition and to let the whole tail ring out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tests/oracle/EngineHarness.h"

namespace Oracle {

// Impulse-response lengths, relative to the slice's pattern.
enum class IrKind {
  OneSample,
  FiveSamples,
  SmallPartitions,         // exactly the small partitions
  SmallPartitionsPlusOne,  // one sample into the first large partition
  ThreeLargePlus17,        // small partitions, three large ones and 17 samples
  Long,                    // 2 s at 48 kHz (4096 samples for slices below 64)
};

struct OracleCase {
  unsigned slice;
  IrKind kind;
  Routing routing;
  bool threaded;
};

unsigned irLength(unsigned slice, IrKind kind);
std::string caseName(const OracleCase& c);

// Inputs: noise for irLength + 3 large partitions (and some odd samples, so
// the signal ends inside a slice), then silence for the tail; the total is a
// whole number of slices.
struct CaseSignals {
  Channels inputs;
  Channels irs;
  std::size_t length;  // samples per channel
};
CaseSignals makeSignals(unsigned slice, unsigned irLen, Routing routing, unsigned seed);

// The whole matrix for the given slice sizes, every IR kind and routing.
std::vector<OracleCase> matrix(const std::vector<unsigned>& slices, bool threaded);

constexpr double kTolerance = 1e-5;  // of the reference's peak: -100 dB

}  // namespace Oracle
