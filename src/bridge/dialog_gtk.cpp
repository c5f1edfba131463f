// The native open/save dialogs: GtkFileChooserNative (which goes through the
// desktop portal where there is one), shown on the GTK main loop and awaited
// by the command's task without holding a thread.
#include <gtk/gtk.h>

#include "bridge/bridge.h"

namespace qd {

namespace {

// Carries one dialog from the task to the GTK main loop. run_gtk_dialog allocates it, show_dialog
// hands it to the signal handler, and on_response deletes it.
struct DialogCall {
  FileDialogRequest request;
  OneShot<std::optional<std::string>> reply;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The name is a GLib allocation that we must free, hence the copy. Without a local file name,
    // chosen stays empty, as after a cancel.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::string(name);
      g_free(name);
    }
  }
  // Sent before the delete, since reply is part of call.
  call->reply.send(std::move(chosen));
  g_object_unref(dialog);
  delete call;
}

gboolean show_dialog(gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  const bool save = call->request.kind == FileDialogRequest::Kind::kSave;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(call->request.title.c_str(), nullptr,
                                  save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  for (const auto& filter : call->request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      // "*.*" would miss names without a dot, so this one is not built like the others.
      if (ext == "*") {
        gtk_file_filter_add_pattern(f, "*");
        continue;
      }
      // Patterns are case-sensitive here; model files come in both cases.
      std::string lower = "*." + ext;
      std::string upper = lower;
      // "step" gives "*.step" and "*.STEP"; a mixed "*.Step" is not covered.
      for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(f, lower.c_str());
      if (upper != lower) gtk_file_filter_add_pattern(f, upper.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
  }
  // Connected before the dialog is shown, so no answer can be missed.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // Makes the callback run once; a second run would use call after on_response may have freed it.
  return G_SOURCE_REMOVE;
}

Task<Result<std::optional<std::string>>> run_gtk_dialog(FileDialogRequest request) {
  OneShot<std::optional<std::string>> reply(co_await asio::this_coro::executor);
  // Holds a copy of reply, through which the handler answers the receive below.
  auto* call = new DialogCall{std::move(request), reply};
  g_main_context_invoke(nullptr, show_dialog, call);
  std::optional<std::optional<std::string>> chosen = co_await reply.receive();
  // No value at all means no answer came; an empty inner optional means the dialog closed without
  // a choice.
  if (!chosen) co_return err("the file dialog task was cancelled");
  co_return std::move(*chosen);
}

}  // namespace

FileDialogFn gtk_file_dialog() { return run_gtk_dialog; }

}  // namespace qd
