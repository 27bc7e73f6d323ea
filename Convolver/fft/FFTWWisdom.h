// The FFTW wisdom this machine keeps between runs: one file that every
// process of ours reads when it starts planning and rewrites after it has
// measured a size, so that a size is measured once per machine.
#pragma once

#include <string>

namespace Convolver {
namespace fftw {

// The wisdom file: $CATHEDRIX_FFTW_WISDOM when set, else
// $XDG_CACHE_HOME/cathedrix/fftw-wisdom, else
// $HOME/.cache/cathedrix/fftw-wisdom; empty when none of them is set.
std::string wisdomFilePath();

// The wisdom filled for every user of the machine when the package was
// installed: $CATHEDRIX_FFTW_MACHINE_WISDOM when set (empty: none), else the
// file under the install's state folder. Read only.
std::string machineWisdomFilePath();

// How sizes without wisdom get measured in the background, as
// CATHEDRIX_FFTW_MEASURE says: 0 not at all; "now" as soon as they are asked
// for (at the normal priority); anything else (the default, and "normal")
// within a share of the CPU time the rest of the process has used, so that a
// short process spends next to nothing on it.
enum class Measuring { Off, WithinShare, AtOnce };
Measuring measuringMode();

// Whether that measuring runs at the lowest priority (SCHED_IDLE): not when
// CATHEDRIX_FFTW_MEASURE is "normal" or "now". On a busy machine an idle thread gets
// almost no time before the limit of a measuring, and what FFTW keeps of a
// measuring cut short by its limit serves no later process; the tests of
// the wisdom file measure at the normal priority.
bool idlePriorityMeasuring();

// Adds the file's wisdom to FFTW's. A missing file is no failure; an
// unreadable one, or one that is not single-precision FFTW wisdom, leaves
// FFTW's wisdom as it was and logs one line. The caller holds the planner
// lock (the import is a planner call).
void importWisdomFile(const std::string& path);

// Writes text as the whole file, so that no reader ever sees part of it:
// into a fresh temporary file of the same folder, which is then renamed over
// the file. Makes the folders as needed. A failure logs one line (the first
// of the process only) and leaves the file as it was. No planner lock needed.
bool writeWisdomFile(const std::string& path, const std::string& text);

}  // namespace fftw
}  // namespace Convolver
