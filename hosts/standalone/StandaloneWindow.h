// The program's window: the effect's editor (found through property 31 and
// made by the editor bundle's factory, as any host does) under a row with
// Save Preset. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "hosts/client/CathedrixClient.h"

namespace cathedrix::standalone {

class StandaloneWindow {
 public:
  StandaloneWindow(CathedrixClient& effect, const std::string& clientName, const std::string& presetPath);
  ~StandaloneWindow();
  // Builds and shows the window; closing it ends gtk_main. False with *error
  // set when the editor cannot be made.
  bool show(std::string* error);
  void close();
  // Writes the effect's settings as a preset file (replaced whole or not at all).
  bool savePreset(const std::string& path, std::string* error);

 private:
  void savePressed();

  CathedrixClient& effect_;
  std::string clientName_;
  std::string presetPath_;
  GtkWidget* window_ = nullptr;
};

}  // namespace cathedrix::standalone
