// One run of the renderer: input file in, effect set up, slices rendered,
// output (and the picture and the preset) written, summary out.
#pragma once

#include <cstdio>

#include "hosts/files/Interruption.h"
#include "hosts/render/RenderOptions.h"

namespace render {

// Runs the job. Throws UsageError, RunError or Interrupted; on any of them
// nothing is left behind under OUTPUT's (or the picture's, or the preset's)
// name. `summary` receives the summary line unless options.quiet.
void runRenderJob(const RenderOptions& options, std::FILE* summary);

}  // namespace render
