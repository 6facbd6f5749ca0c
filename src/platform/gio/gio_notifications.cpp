/*
 * Shows desktop notifications over a private session-bus connection and passes the user's answer,
 * or the closing, back to the caller. The first call that needs the bus connects, subscribes to
 * the signals and starts a thread that runs their main loop. show() files its handler under the id
 * the server returned; the signal thread then takes it out in onSignal() and runs it. One mutex
 * guards the set-up and the handler table, and callers hold it during their bus calls.
 */
#include "platform/gio/gio_notifications.h"

#include <gio/gio.h>

#include "platform/debug_log.h"

namespace tw {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 2000;

// Checks the signature before unpacking, since g_variant_get() requires a matching type. A closing
// is passed on as an empty key, its reason dropped: ActionInvoked (7, "stop") becomes onSignal(7,
// "stop"), NotificationClosed (7, 2) becomes onSignal(7, "").
void signalArrived(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                   GVariant* parameters, gpointer self) {
  guint32 id = 0;
  if (g_strcmp0(name, "ActionInvoked") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* key = nullptr;
    // "&s" lends a pointer into `parameters`, so the key is not freed here; onSignal() receives it
    // as a std::string of its own.
    g_variant_get(parameters, "(u&s)", &id, &key);
    static_cast<GioNotifications*>(self)->onSignal(id, key != nullptr ? key : "");
  } else if (g_strcmp0(name, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    static_cast<GioNotifications*>(self)->onSignal(id, "");
  }
}

}  // namespace

// The signal thread is joined before the loop, connection and context it uses are released. A
// handler must not destroy this object: it runs on that very thread, which cannot join itself.
GioNotifications::~GioNotifications() {
  if (loop_ != nullptr) {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_ != nullptr) g_main_context_unref(context_);
}

GDBusConnection* GioNotifications::connection() {
  if (tried_) return connection_;
  // Set before the attempt, so a failure is remembered too: later calls return null at once
  // instead of trying the bus again.
  tried_ = true;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    debugPrintf("No session bus for notifications: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  // The connection and its signal subscription belong to the context that the signal thread
  // runs, so that answers arrive whatever the other threads are doing.
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection_ == nullptr) {
    // The push has to be undone on this thread on both paths. context_ stays set for the
    // destructor to release, while loop_ stays null, which tells it that no thread was started.
    g_main_context_pop_thread_default(context_);
    debugPrintf("Session bus for notifications unreachable: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  // With TRUE, GIO would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  g_dbus_connection_signal_subscribe(connection_, kService, kService, nullptr, kPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, signalArrived, this, nullptr);
  g_main_context_pop_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  return connection_;
}

// True only when a server answers within the timeout and lists "actions" among its capabilities.
// The no-auto-start flag keeps the question itself from starting a server.
bool GioNotifications::available() {
  std::lock_guard<std::mutex> hold(lock_);
  GDBusConnection* bus = connection();
  if (bus == nullptr || g_dbus_connection_is_closed(bus)) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  bool actions = false;
  GVariantIter* capabilities = nullptr;
  const gchar* capability = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  while (g_variant_iter_loop(capabilities, "&s", &capability))
    if (g_strcmp0(capability, "actions") == 0) actions = true;
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  return actions;
}

uint32_t GioNotifications::show(const std::string& summary, const std::string& body,
                                const std::vector<Action>& actions, int timeoutMs,
                                Handler handler) {
  // The lock is held over the call, so that a signal about the new id waits for its handler.
  std::lock_guard<std::mutex> hold(lock_);
  GDBusConnection* bus = connection();
  if (bus == nullptr) return 0;
  GVariantBuilder actionList;
  g_variant_builder_init(&actionList, G_VARIANT_TYPE("as"));
  // Keys and labels alternate in one flat array, so two actions are sent as four strings.
  for (const Action& action : actions) {
    g_variant_builder_add(&actionList, "s", action.key.c_str());
    g_variant_builder_add(&actionList, "s", action.label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The notification specification types this hint as a byte; a plain integer would go out with
  // another signature.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
  g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
  GError* error = nullptr;
  // g_variant_new() consumes both builders, so neither is cleared afterwards. The 0u asks for a
  // new notification rather than the replacement of an earlier one.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", "Tidewhisper", 0u, "", summary.c_str(), body.c_str(),
                    &actionList, &hints, timeoutMs),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    debugPrintf("Notification not shown: %s\n", error->message);
    g_error_free(error);
    return 0;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // An id of 0 is not filed, because callers get 0 for a failure as well.
  if (id != 0) handlers_[id] = std::move(handler);
  return id;
}

// The handler is dropped before the server is asked, so the closing signal that follows finds none
// to run. One that onSignal() has already taken may still run.
void GioNotifications::close(uint32_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  if (handlers_.erase(id) == 0 || connection_ == nullptr) return;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, kService, kPath, kService, "CloseNotification", g_variant_new("(u)", id),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

// The first signal for an id uses up its handler; later ones and unknown ids are ignored. The
// handler runs after the lock is released, so it can call show() or close() without deadlock.
void GioNotifications::onSignal(uint32_t id, const std::string& key) {
  Handler handler;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = handlers_.find(id);
    if (found == handlers_.end()) return;
    handler = std::move(found->second);
    handlers_.erase(found);
  }
  handler(key);
}

}  // namespace tw
