// A batch of renders: the jobs of `-o FOLDER IN...` or of a manifest file,
// shared out among worker processes.
//
// Each job is rendered by a worker process of its own, the renderer itself
// run on that one job (one effect unit per worker, the engine not threaded,
// as any offline render): a failing or crashing job cannot take the others
// with it, and each output is written whole or not at all, as a single run
// writes it. The batch runs on the main thread only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "hosts/render/RenderOptions.h"

namespace render {

struct BatchJob {
  std::string input;
  std::string output;
  std::vector<std::string> arguments;  // this job's own options ("--name=value")
  unsigned line = 0;                   // in the manifest; 0 for -o
};

// The jobs of a manifest, every line checked (a job option, INPUT and OUTPUT);
// relative paths are taken from the manifest's folder. Throws UsageError
// naming the file and line, or RunError when it cannot be read.
std::vector<BatchJob> readManifest(const std::string& path);

// Splits a manifest line into words as a shell would: blanks between words,
// '...' and "..." quote, a backslash escapes the next character, # starts a
// comment. Throws UsageError for an unclosed quote.
std::vector<std::string> splitWords(const std::string& line);

// The batch's jobs (from -o and the inputs, or the manifest), before the
// shard is taken. Throws UsageError when two jobs would write one file.
std::vector<BatchJob> batchJobs(const RenderOptions& options);

// Every shard.count-th job, starting at shard.index.
std::vector<BatchJob> takeShard(const std::vector<BatchJob>& jobs, const RenderOptions::Shard& shard);

// Runs the batch; returns the exit status (0, 1 when a job failed, 130 when
// interrupted). The summary goes to `summary` unless options.quiet; the
// reasons of failed jobs and the progress line to standard error.
int runBatch(const RenderOptions& options, std::FILE* summary);

}  // namespace render
