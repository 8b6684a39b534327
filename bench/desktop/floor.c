/* The floor of a desktop start on this machine: a bare GTK 3 window whose
   WebKitGTK 4.1 view loads one page, the URL given as the only argument.
   It renders as quelt-desktop does (without a GPU render node: Skia on the
   CPU and no compositing), in a window of the same default size, so that
   start.py can set the shell's start against it. */
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static int HasGpuRenderNode(void) {
  DIR* d = opendir("/dev/dri");
  if (!d) return 0;
  int found = 0;
  for (struct dirent* e; !found && (e = readdir(d));) {
    char path[300];
    snprintf(path, sizeof path, "/dev/dri/%s", e->d_name);
    found = strncmp(e->d_name, "renderD", 7) == 0 && access(path, R_OK | W_OK) == 0;
  }
  closedir(d);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  int gpu = HasGpuRenderNode();
  if (!gpu) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  gtk_init(NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (!gpu)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
