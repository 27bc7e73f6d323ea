// The program's window: the effect's editor (found through property 31 and
// made by the editor bundle's factory, as any host does) under a row with
// Save Preset and a line that says why the IR asked for did not load. Main
// thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "hosts/client/CathedrixClient.h"
#include "hosts/standalone/IRChoice.h"

namespace cathedrix::standalone {

class StandaloneWindow {
 public:
  StandaloneWindow(CathedrixClient& effect, const IRChoice& choice, const std::string& clientName,
                   const std::string& presetPath);
  ~StandaloneWindow();
  // Builds and shows the window (closing it is the program's to handle:
  // "delete-event" on widget()). False with *error set when the editor
  // cannot be made.
  bool show(std::string* error);
  GtkWidget* widget() const { return window_; }
  void close();
  // The line beside Save Preset: why the IR asked for did not load, or "".
  void showFailure(const std::string& text);

 private:
  void savePressed();

  CathedrixClient& effect_;
  const IRChoice& choice_;
  std::string clientName_;
  std::string presetPath_;
  GtkWidget* window_ = nullptr;
  GtkWidget* failure_ = nullptr;
  std::string failureText_;  // shown once the window is built
};

}  // namespace cathedrix::standalone
