/* The floor of the desktop source: the service's own client expanding one
 * week of a calendar into its occurrences, as a desktop application asks for
 * them, in a process of its own.
 *
 *   calendar_desktop_floor_bench UID FROM TO
 *
 * Prints one JSON line: the milliseconds from connecting to the registry to
 * the last occurrence, and how many occurrences there were. */
#include <libecal/libecal.h>
#include <stdio.h>
#include <stdlib.h>

static gboolean count(ICalComponent* comp, ICalTime* start, ICalTime* end, gpointer data,
                      GCancellable* cancellable, GError** error) {
  (void)comp;
  (void)start;
  (void)end;
  (void)cancellable;
  (void)error;
  ++*(long*)data;
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s UID FROM TO\n", argv[0]);
    return 1;
  }
  const gint64 began = g_get_monotonic_time();
  GError* error = NULL;
  ESourceRegistry* registry = e_source_registry_new_sync(NULL, &error);
  ESource* source = registry ? e_source_registry_ref_source(registry, argv[1]) : NULL;
  EClient* client = source ? e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                       (guint32)-1, NULL, &error)
                           : NULL;
  if (client == NULL) {
    fprintf(stderr, "%s\n", error ? error->message : "no such calendar");
    return 1;
  }
  long instances = 0;
  e_cal_client_generate_instances_sync(E_CAL_CLIENT(client), (time_t)atoll(argv[2]),
                                       (time_t)atoll(argv[3]), NULL, count, &instances);
  printf("{\"ms\":%.3f,\"instances\":%ld}\n", (g_get_monotonic_time() - began) / 1000.0, instances);
  g_object_unref(client);
  g_object_unref(source);
  g_object_unref(registry);
  return 0;
}
