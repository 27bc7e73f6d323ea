// How the editor reports: every line through the log sink. A failing
// platform call is a warning naming the operation and the call, never an
// abort; the operation that made the call ends there.
#pragma once

#include "platform/MacTypes.h"
#include "support/LogSink.h"

namespace cathedrix::editor {

inline LogSink::Line EditorLog() { return LogSink::Line(LogSink::Stream::Out); }

inline void EditorFailure(const char* description, OSStatus code) {
  LogSink::Line line(LogSink::Stream::Err);
  line << "WARNING: " << description;
  if (code != noErr) line << " failed: " << static_cast<int>(code);
}

}  // namespace cathedrix::editor
