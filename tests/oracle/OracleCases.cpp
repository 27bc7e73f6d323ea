/*
 * Turns a slice size, a response kind and a routing into concrete test data. The cross product
 * supplies the cases, each kind is resolved to a length in samples, and that length then sizes the
 * generated signals. Everything random comes from the seed, so a failing case can be replayed
 * exactly.
 */
#include "tests/oracle/OracleCases.h"

#include <algorithm>

#include "tests/oracle/Reference.h"

namespace Oracle {

unsigned irLength(unsigned slice, IrKind kind) {
  const unsigned small = smallSpanForSlice(slice);
  const unsigned large = largeSizeForSlice(slice);
  switch (kind) {
    case IrKind::OneSample: return 1;
    case IrKind::FiveSamples: return 5;
    case IrKind::SmallPartitions: return small;
    case IrKind::SmallPartitionsPlusOne: return small + 1;
    case IrKind::ThreeLargePlus17: return small + 3 * large + 17;
    case IrKind::Long: return slice < 64 ? 4096 : 96000;
  }
  // Reached only when kind holds a value outside the enumerators.
  return 1;
}

namespace {
const char* kindName(IrKind kind) {
  switch (kind) {
    case IrKind::OneSample: return "OneSample";
    case IrKind::FiveSamples: return "FiveSamples";
    case IrKind::SmallPartitions: return "SmallPartitions";
    case IrKind::SmallPartitionsPlusOne: return "SmallPartitionsPlusOne";
    case IrKind::ThreeLargePlus17: return "ThreeLargePlus17";
    case IrKind::Long: return "Long";
  }
  return "?";
}
}  // namespace

// The threaded flag is left out, so threaded and unthreaded cases need separate suite prefixes to
// stay distinguishable.
std::string caseName(const OracleCase& c) {
  return "Slice" + std::to_string(c.slice) + "_" + kindName(c.kind) + "_" + std::to_string(irLength(c.slice, c.kind)) + "Samples" +
         "_" + routingName(c.routing);
}

CaseSignals makeSignals(unsigned slice, unsigned irLen, Routing routing, unsigned seed) {
  const unsigned large = largeSizeForSlice(slice);
  const std::size_t noiseLength = std::max<std::size_t>(2000, irLen + 3 * large + 5 * slice + 13);
  const std::size_t tail = irLen + large + slice;
  // Rounds up to whole slices: with slice 100, irLen 5 and a large size of 400, the noise is 2000
  // samples, the tail 505, and 2505 becomes 2600.
  const std::size_t length = (noiseLength + tail + slice - 1) / slice * slice;
  CaseSignals s;
  s.length = length;
  for (unsigned c = 0; c < inputCount(routing); ++c) {
    // Inputs and responses draw from separate seeds: 31 gives inputs from 31000 and responses from
    // 31100, so no two channels share noise.
    std::vector<float> in = Reference::noise(1000u * seed + c, noiseLength);
    in.resize(length, 0.0f);
    s.inputs.push_back(std::move(in));
  }
  for (unsigned f = 0; f < filterCount(routing); ++f)
    s.irs.push_back(Reference::decayingNoiseIR(1000u * seed + 100 + f, irLen));
  return s;
}

std::vector<OracleCase> matrix(const std::vector<unsigned>& slices, bool threaded) {
  const IrKind kinds[] = {IrKind::OneSample,        IrKind::FiveSamples,     IrKind::SmallPartitions,
                          IrKind::SmallPartitionsPlusOne, IrKind::ThreeLargePlus17, IrKind::Long};
  const Routing routings[] = {Routing::Mono, Routing::SplitStereo, Routing::MonoIROnStereo, Routing::TrueStereo,
                              Routing::ThreeFilterFallback};
  std::vector<OracleCase> cases;
  // Routing varies fastest, and each slice size adds 6 x 5 = 30 cases.
  for (unsigned slice : slices)
    for (IrKind kind : kinds)
      for (Routing routing : routings) cases.push_back(OracleCase{slice, kind, routing, threaded});
  return cases;
}

}  // namespace Oracle
