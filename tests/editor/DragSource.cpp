// The drag source of the drop test: a window at a given place whose button
// offers one file as text/uri-list when dragged, as a file manager would.
// Prints "drag ended" when a drag from it ends. Usage: drag_source FILE X Y
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

void offerFile(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  gchar* list[] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, list);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: drag_source FILE X Y\n");
    return 2;
  }
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (!uri) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* button = gtk_button_new_with_label("dropped.wav");
  gtk_widget_set_size_request(button, 160, 80);
  gtk_container_add(GTK_CONTAINER(window), button);
  GtkTargetEntry uris = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(button, GDK_BUTTON1_MASK, &uris, 1, GDK_ACTION_COPY);
  g_signal_connect(button, "drag-data-get", G_CALLBACK(offerFile), uri);
  g_signal_connect(button, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     std::printf("drag ended\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  g_free(uri);
  return 0;
}
