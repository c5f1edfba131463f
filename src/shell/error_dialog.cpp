// The error dialog for failures that end the program before its window shows:
// a user who started it from a menu sees no standard error.
#include <gtk/gtk.h>

#include "shell/shell.h"

namespace qd::shell {

namespace {

// GTK labels take UTF-8 only; file names and system texts may hold anything.
std::string displayable(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace

void show_error_dialog(void* parent, const std::string& title, const std::string& headline,
                       const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             displayable(headline).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", displayable(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), displayable(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The texts name files and errors: let the user copy them.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l != nullptr; l = l->next) {
    if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
  }
  g_list_free(labels);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace qd::shell
