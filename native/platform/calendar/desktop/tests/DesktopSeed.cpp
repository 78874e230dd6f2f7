// Sets up the desktop calendar service for the end-to-end test and the
// benchmark, through its client library as a desktop application would:
//
//   calendar_desktop_seed source UID NAME BACKEND [uri=URL] [email=ADDRESS]
//                            [file=PATH] [read-only] [disabled]
//       adds a calendar source: a subscription's URL, the account's address,
//       a local calendar's own file, which it may only read
//   calendar_desktop_seed import UID FILE...
//       connects to the calendar and has it receive the files' zones,
//       events and overrides
//   calendar_desktop_seed wait UID COUNT [LOGIN PASSWORD]
//       refreshes the calendar until it holds COUNT objects (a subscription
//       downloads in the background), for at most a minute; a server
//       calendar's backend is first handed its password, as the keyring
//       would
//   calendar_desktop_seed disable UID...
//       disables every enabled calendar but those named (the built-in ones
//       too)
//   calendar_desktop_seed hold UID
//       keeps the calendar open, as a desktop session's calendar clients
//       do, until its standard input ends; prints "open" once it is
//
// Exits 0 when done; prints the reason and exits 1 otherwise.
#include <libecal/libecal.h>
#include <libical/ical.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

int fail(const char* what, GError* error) {
  std::fprintf(stderr, "%s: %s\n", what, error != nullptr ? error->message : "failed");
  g_clear_error(&error);
  return 1;
}

ESourceRegistry* registry() {
  GError* error = nullptr;
  ESourceRegistry* r = e_source_registry_new_sync(nullptr, &error);
  if (r == nullptr) fail("registry", error);
  return r;
}

int addSource(int argc, char** argv) {
  if (argc < 5)
    return fail("source UID NAME BACKEND [uri=] [email=] [file=] [read-only] [disabled]", nullptr);
  ESourceRegistry* r = registry();
  if (r == nullptr) return 1;
  GError* error = nullptr;
  ESource* source = e_source_new_with_uid(argv[2], nullptr, &error);
  if (source == nullptr) return fail("source", error);
  e_source_set_display_name(source, argv[3]);
  e_source_set_parent(source, "local-stub");
  auto* calendar = E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
  e_source_backend_set_backend_name(calendar, argv[4]);
  for (int i = 5; i < argc; ++i) {
    const std::string option = argv[i];
    auto* webdav =
        E_SOURCE_WEBDAV(e_source_get_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND));
    if (option.rfind("uri=", 0) == 0) {
      GUri* uri = g_uri_parse(option.c_str() + 4, G_URI_FLAGS_NONE, &error);
      if (uri == nullptr) return fail("uri", error);
      e_source_webdav_set_uri(webdav, uri);
      g_uri_unref(uri);
      e_source_set_parent(source, "webcal-stub");
    } else if (option.rfind("email=", 0) == 0) {
      e_source_webdav_set_email_address(webdav, option.c_str() + 6);
    } else if (option == "disabled") {
      e_source_set_enabled(source, FALSE);
    } else if (option.rfind("file=", 0) == 0 || option == "read-only") {
      auto* local =
          E_SOURCE_LOCAL(e_source_get_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND));
      if (option == "read-only") {
        e_source_local_set_writable(local, FALSE);
      } else {
        GFile* file = g_file_new_for_path(option.c_str() + 5);
        e_source_local_set_custom_file(local, file);
        g_object_unref(file);
      }
    }
  }
  if (!e_source_registry_commit_source_sync(r, source, nullptr, &error)) {
    return fail("commit", error);
  }
  g_object_unref(source);
  g_object_unref(r);
  return 0;
}

ECalClient* connect(ESourceRegistry* r, const char* uid) {
  ESource* source = e_source_registry_ref_source(r, uid);
  if (source == nullptr) {
    fail(uid, nullptr);
    return nullptr;
  }
  GError* error = nullptr;
  EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                              static_cast<guint32>(-1), nullptr, &error);
  g_object_unref(source);
  if (client == nullptr) fail("connect", error);
  return client != nullptr ? E_CAL_CLIENT(client) : nullptr;
}

// The files' components in one VCALENDAR, each zone once: the service then
// stores a calendar of thousands of events in one go rather than one file
// at a time.
std::string merged(int count, char** files) {
  std::string zones, events;
  std::set<std::string> tzids;
  for (int i = 0; i < count; ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    icalcomponent* calendar = icalparser_parse_string(text.str().c_str());
    if (calendar == nullptr) continue;
    for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_ANY_COMPONENT);
         c != nullptr; c = icalcomponent_get_next_component(calendar, ICAL_ANY_COMPONENT)) {
      if (icalcomponent_isa(c) == ICAL_VTIMEZONE_COMPONENT) {
        icalproperty* tzid = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
        const char* name = tzid != nullptr ? icalproperty_get_tzid(tzid) : nullptr;
        if (name == nullptr || !tzids.insert(name).second) continue;
        zones += icalcomponent_as_ical_string(c);
      } else {
        events += icalcomponent_as_ical_string(c);
      }
    }
    icalcomponent_free(calendar);
  }
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:PUBLISH\r\n" + zones +
         events + "END:VCALENDAR\r\n";
}

int import(int argc, char** argv) {
  if (argc < 3) return fail("import UID FILE...", nullptr);
  ESourceRegistry* r = registry();
  ECalClient* client = r != nullptr ? connect(r, argv[2]) : nullptr;
  if (client == nullptr) return 1;
  ICalComponent* calendar = i_cal_parser_parse_string(merged(argc - 3, argv + 3).c_str());
  if (calendar == nullptr) return fail("the files do not parse", nullptr);
  GError* error = nullptr;
  if (!e_cal_client_receive_objects_sync(client, calendar, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                         &error)) {
    return fail("receive", error);
  }
  g_object_unref(calendar);
  g_object_unref(client);
  g_object_unref(r);
  return 0;
}

bool authenticate(ECalClient* client, const char* login, const char* password) {
  ENamedParameters* credentials = e_named_parameters_new();
  e_named_parameters_set(credentials, E_SOURCE_CREDENTIAL_USERNAME, login);
  e_named_parameters_set(credentials, E_SOURCE_CREDENTIAL_PASSWORD, password);
  GError* error = nullptr;
  const gboolean done = e_source_invoke_authenticate_sync(e_client_get_source(E_CLIENT(client)),
                                                          credentials, nullptr, &error);
  e_named_parameters_free(credentials);
  if (!done) fail("authenticate", error);
  return done;
}

int wait(int argc, char** argv) {
  if (argc != 4 && argc != 6) return fail("wait UID COUNT [LOGIN PASSWORD]", nullptr);
  ESourceRegistry* r = registry();
  ECalClient* client = r != nullptr ? connect(r, argv[2]) : nullptr;
  if (client == nullptr) return 1;
  if (argc == 6 && !authenticate(client, argv[4], argv[5])) return 1;
  const guint want = static_cast<guint>(std::stoul(argv[3]));
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (attempt % 50 == 0) e_client_refresh_sync(E_CLIENT(client), nullptr, nullptr);
    GSList* objects = nullptr;
    if (e_cal_client_get_object_list_sync(client, "#t", &objects, nullptr, nullptr)) {
      const guint have = g_slist_length(objects);
      g_slist_free_full(objects, g_object_unref);
      if (have >= want) return 0;
    }
    g_usleep(100000);
  }
  return fail("wait: the calendar never filled", nullptr);
}

int disableOthers(int argc, char** argv) {
  if (argc < 3) return fail("disable UID...", nullptr);
  ESourceRegistry* r = registry();
  if (r == nullptr) return 1;
  GList* enabled = e_source_registry_list_enabled(r, E_SOURCE_EXTENSION_CALENDAR);
  for (GList* l = enabled; l != nullptr; l = l->next) {
    ESource* source = E_SOURCE(l->data);
    if (std::find_if(argv + 2, argv + argc, [source](const char* uid) {
          return std::strcmp(e_source_get_uid(source), uid) == 0;
        }) != argv + argc) {
      continue;
    }
    e_source_set_enabled(source, FALSE);
    GError* error = nullptr;
    if (!e_source_write_sync(source, nullptr, &error)) return fail("disable", error);
  }
  g_list_free_full(enabled, g_object_unref);
  g_object_unref(r);
  return 0;
}

int hold(int argc, char** argv) {
  if (argc != 3) return fail("hold UID", nullptr);
  ESourceRegistry* r = registry();
  ECalClient* client = r != nullptr ? connect(r, argv[2]) : nullptr;
  if (client == nullptr) return 1;
  std::printf("open\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  g_object_unref(client);
  g_object_unref(r);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "source") return addSource(argc, argv);
  if (command == "import") return import(argc, argv);
  if (command == "wait") return wait(argc, argv);
  if (command == "disable") return disableOthers(argc, argv);
  if (command == "hold") return hold(argc, argv);
  return fail("usage: source | import | wait | disable | hold", nullptr);
}
