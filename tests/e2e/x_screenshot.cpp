// Saves the whole X screen as a PNG and prints the colour of its centre
// pixel, so a test can tell that a window with content is showing.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qd_x_screenshot OUT.png\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root);
  int h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (shot == nullptr) return 1;
  GError* error = nullptr;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  const guchar* px = gdk_pixbuf_get_pixels(shot) + (h / 2) * gdk_pixbuf_get_rowstride(shot) +
                     (w / 2) * gdk_pixbuf_get_n_channels(shot);
  std::printf("%d %d %d %d %d\n", w, h, px[0], px[1], px[2]);
  g_object_unref(shot);
  return 0;
}
