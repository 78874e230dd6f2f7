/* The same question as ProbeBench.cpp asked through GIO's D-Bus client, the
 * library the desktop calendar service's own client is built on: the
 * baseline of bench/run.sh. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

static int listed(GDBusConnection* bus, const char* method, const char* prefix) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, NULL,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, NULL, NULL);
  if (reply == NULL) return -1;
  GVariantIter* names;
  const char* name;
  int found = 0;
  g_variant_get(reply, "(as)", &names);
  while (g_variant_iter_next(names, "&s", &name)) {
    if (strncmp(name, prefix, strlen(prefix)) == 0) found = 1;
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

int main(void) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  if (bus == NULL) return 2;
  const char* prefix = "org.gnome.evolution.dataserver.Sources";
  const int running = listed(bus, "ListNames", prefix);
  const int activatable = listed(bus, "ListActivatableNames", prefix);
  if (running < 0 || activatable < 0) return 2;
  printf("%s\n", running || activatable ? "present" : "absent");
  return 0;
}
