#include "hosts/lv2/HostLog.h"

#include <dlfcn.h>

#include <cstdio>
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

// The drain thread, one whole posted text at a time. The sink's level
// (CATHEDRIX_LOG) has already dropped the trace lines unless asked for.
void sink(LogSink::Stream stream, const char* text, std::size_t length, void*) {
  const int n = static_cast<int>(length);
  const bool warning = LogSink::levelOf(stream, text, length) == LogSink::Level::Warning;
  {
    std::lock_guard<std::mutex> lock(routesMutex());
    for (auto it = routes().rbegin(); it != routes().rend(); ++it) {
      if (!it->log) continue;
      LV2_URID type = it->trace;
      // The effect's failures are errors, its other warnings warnings.
      if (warning) type = memmem(text, length, "WARNING", 7) ? it->warning : it->error;
      it->log->printf(it->log->handle, type, "%.*s", n, text);
      return;
    }
  }
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
}

}  // namespace

void install(const std::string& effectLibrary) {
  static std::once_flag installed;
  std::call_once(installed, [] { LogSink::setSink(&sink, nullptr); });
  // Loaded here and never closed (the effect keeps threads in it); the
  // platform's own load of the bundle then finds it loaded.
  std::lock_guard<std::mutex> lock(routesMutex());
  static std::vector<std::string> taken;
  for (const std::string& library : taken)
    if (library == effectLibrary) return;
  void* handle = dlopen(effectLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return;  // the platform's load reports it
  using SetSink = void (*)(LogSink::SinkFunction, void*);
  if (auto setSink = reinterpret_cast<SetSink>(dlsym(handle, "CathedrixSetLogSink"))) setSink(&sink, nullptr);
  taken.push_back(effectLibrary);
}

void attach(const void* owner, LV2_Log_Log* log, LV2_URID_Map* map) {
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
