// The engine against the double-precision reference: every slice size with the
// block pattern the effect picks for it, impulse responses from one sample to
// two seconds, mono and every stereo routing, single-threaded and with the
// worker threads.
#include <gtest/gtest.h>

#include "tests/oracle/EngineHarness.h"
#include "tests/oracle/OracleCases.h"
#include "tests/oracle/Reference.h"

namespace Oracle {
namespace {

class OracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(OracleTest, OutputEqualsDoublePrecisionConvolution) {
  const OracleCase& c = GetParam();
  const unsigned irLen = irLength(c.slice, c.kind);
  const CaseSignals s = makeSignals(c.slice, irLen, c.routing, c.slice * 7 + irLen);

  EngineRun run(c.routing, c.slice, c.threaded, s.irs);
  run.convolveAll(s.inputs, c.slice);
  const ReferenceChannels reference = referenceOutputs(c.routing, s.inputs, s.irs);

  ASSERT_EQ(run.outputs().size(), reference.size());
  for (std::size_t o = 0; o < reference.size(); ++o) {
    const Reference::Comparison cmp = Reference::compare(run.outputs()[o].data(), reference[o], 0, s.length, kTolerance);
    EXPECT_TRUE(cmp.ok()) << "output " << o << ": " << cmp.describe();
  }
}

std::string nameOf(const ::testing::TestParamInfo<OracleCase>& info) { return caseName(info.param); }

// Slices 1 and 7 stand for hosts that render tiny slices; their long IR is
// 4096 samples. 2047 is the last two-size pattern of ratio 2, 2048 the first
// fixed one.
INSTANTIATE_TEST_SUITE_P(SingleThread, OracleTest,
                         ::testing::ValuesIn(matrix({1, 7, 64, 100, 256, 412, 512, 513, 1000, 1024, 1156, 2047, 2048,
                                                     4096},
                                                    false)),
                         nameOf);

// Every two-size pattern the effect uses (every slice size below 2048: ratios
// 8, 4 and 2), with the large partitions on the States' worker threads.
INSTANTIATE_TEST_SUITE_P(Threaded, OracleTest,
                         ::testing::ValuesIn(matrix({1, 7, 64, 100, 256, 412, 512, 513, 1000, 1024, 1156, 2047}, true)), nameOf);

}  // namespace
}  // namespace Oracle
