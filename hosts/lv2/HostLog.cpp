#include "hosts/lv2/HostLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "support/LogSink.h"

namespace cathedrix_lv2 {
namespace HostLog {
namespace {

struct Route {
  const void* owner;
  LV2_Log_Log* log;
  LV2_URID trace, warning, error;
};

std::mutex& routesMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Route>& routes() {
  static std::vector<Route> list;
  return list;
}

// The drain thread, one whole posted text at a time.
void sink(LogSink::Stream stream, const char* text, std::size_t length, void*) {
  const int n = static_cast<int>(length);
  {
    std::lock_guard<std::mutex> lock(routesMutex());
    for (auto it = routes().rbegin(); it != routes().rend(); ++it) {
      if (!it->log) continue;
      LV2_URID type = it->trace;
      if (stream == LogSink::Stream::Err)
        type = memmem(text, length, "WARNING", 7) ? it->warning : it->error;
      it->log->printf(it->log->handle, type, "%.*s", n, text);
      return;
    }
  }
  if (stream == LogSink::Stream::Out && !traceToStandardError()) return;
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
}

}  // namespace

bool traceToStandardError() {
  const char* setting = std::getenv("CATHEDRIX_LOG");
  return setting && (!std::strcmp(setting, "debug") || !std::strcmp(setting, "trace"));
}

void attach(const void* owner, LV2_Log_Log* log, LV2_URID_Map* map) {
  static std::once_flag installed;
  std::call_once(installed, [] { LogSink::setSink(&sink, nullptr); });
  Route route{owner, nullptr, 0, 0, 0};
  if (log && map) {
    route.log = log;
    route.trace = map->map(map->handle, LV2_LOG__Trace);
    route.warning = map->map(map->handle, LV2_LOG__Warning);
    route.error = map->map(map->handle, LV2_LOG__Error);
  }
  std::lock_guard<std::mutex> lock(routesMutex());
  routes().push_back(route);
}

void detach(const void* owner) {
  std::lock_guard<std::mutex> lock(routesMutex());
  auto& list = routes();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->owner == owner) {
      list.erase(it);
      return;
    }
}

}  // namespace HostLog
}  // namespace cathedrix_lv2
