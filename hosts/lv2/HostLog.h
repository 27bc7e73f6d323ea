// Where the log lines of the effect and its engine go inside a host: to the
// host's log:log when an instance was given one (its warnings and errors as
// such, the engine's trace lines, which the sink keeps only with
// CATHEDRIX_LOG=debug, as traces), else to standard error. Never to
// standard output, which some hosts use for audio (ffmpeg writing to a
// pipe).
//
// The effect's log sink is one per process: the lines go to the log of the
// newest live instance that has one. Threads: attach and detach on the
// host's instantiate / cleanup thread; the lines arrive on the sink's drain
// thread.
#pragma once

#include <string>

#include <lv2/log/log.h>
#include <lv2/urid/urid.h>

namespace cathedrix_lv2 {

namespace HostLog {

// Takes the process's log lines from now on (once; later calls do nothing),
// and those of the effect's library at `effectLibrary` (a library of its
// own, with its own log sink), which it loads for that before the effect
// says anything.
void install(const std::string& effectLibrary);
// Adds an instance's log (`log` may be null: the instance then counts for
// nothing).
void attach(const void* owner, LV2_Log_Log* log, LV2_URID_Map* map);
void detach(const void* owner);

}  // namespace HostLog

}  // namespace cathedrix_lv2
