// Thunderbird's calendar storage, schema version 23, as Thunderbird 153 creates it
// in a new profile (read from its calendar-data/local.sqlite), and a small
// database the tests fill with rows of their own.
#pragma once

#include <sqlite3.h>

#include <string>

namespace calendar::thunderbird::testing {

// Rows are keyed by cal_id and item_id (id in cal_events and cal_todos). Where a table has
// recurrence_id and recurrence_id_tz, those columns tell a changed occurrence from its series. The
// tests' times are INTEGER microseconds beside a _tz text column. The last statement stores
// version 23.
inline const char* const kSchema = R"sql(
CREATE TABLE cal_calendar_schema_version (
    version INTEGER
);
CREATE TABLE cal_attendees (
    item_id TEXT,
    recurrence_id INTEGER,
    recurrence_id_tz TEXT,
    cal_id TEXT,
    icalString TEXT
);
CREATE TABLE cal_recurrence (
    item_id TEXT,
    cal_id TEXT,
    icalString TEXT
);
CREATE TABLE cal_properties (
    item_id TEXT,
    key TEXT,
    value BLOB,
    recurrence_id INTEGER,
    recurrence_id_tz TEXT,
    cal_id TEXT
);
CREATE TABLE cal_events (
    cal_id TEXT,
    id TEXT,
    time_created INTEGER,
    last_modified INTEGER,
    title TEXT,
    priority INTEGER,
    privacy TEXT,
    ical_status TEXT,
    flags INTEGER,
    event_start INTEGER,
    event_end INTEGER,
    event_stamp INTEGER,
    event_start_tz TEXT,
    event_end_tz TEXT,
    recurrence_id INTEGER,
    recurrence_id_tz TEXT,
    alarm_last_ack INTEGER,
    offline_journal INTEGER
);
CREATE TABLE cal_todos (
    cal_id TEXT,
    id TEXT,
    time_created INTEGER,
    last_modified INTEGER,
    title TEXT,
    priority INTEGER,
    privacy TEXT,
    ical_status TEXT,
    flags INTEGER,
    todo_entry INTEGER,
    todo_due INTEGER,
    todo_completed INTEGER,
    todo_complete INTEGER,
    todo_entry_tz TEXT,
    todo_due_tz TEXT,
    todo_completed_tz TEXT,
    recurrence_id INTEGER,
    recurrence_id_tz TEXT,
    alarm_last_ack INTEGER,
    todo_stamp INTEGER,
    offline_journal INTEGER
);
CREATE TABLE cal_tz_version (
    version TEXT
);
CREATE TABLE cal_metadata (
    cal_id TEXT,
    item_id TEXT,
    value BLOB
);
CREATE TABLE cal_alarms (
    cal_id TEXT,
    item_id TEXT,
    recurrence_id INTEGER,
    recurrence_id_tz TEXT,
    icalString TEXT
);
CREATE TABLE cal_relations (
    cal_id TEXT,
    item_id TEXT,
    recurrence_id INTEGER,
    recurrence_id_tz TEXT,
    icalString TEXT
);
CREATE TABLE cal_attachments (
    item_id TEXT,
    cal_id TEXT,
    recurrence_id INTEGER,
    recurrence_id_tz TEXT,
    icalString TEXT
);
CREATE INDEX idx_cal_alarms_cal_id_item_id_recurrence_id_recurrence_id_tz ON cal_alarms(cal_id,item_id,recurrence_id,recurrence_id_tz);
CREATE INDEX idx_cal_attachments_cal_id_item_id_recurrence_id_recurrence_id_tz ON cal_attachments(cal_id,item_id,recurrence_id,recurrence_id_tz);
CREATE INDEX idx_cal_attendees_cal_id_item_id_recurrence_id_recurrence_id_tz ON cal_attendees(cal_id,item_id,recurrence_id,recurrence_id_tz);
CREATE INDEX idx_cal_relations_cal_id_item_id_recurrence_id_recurrence_id_tz ON cal_relations(cal_id,item_id,recurrence_id,recurrence_id_tz);
CREATE INDEX idx_cal_events_flags_cal_id_recurrence_id ON cal_events(flags,cal_id,recurrence_id);
CREATE INDEX idx_cal_events_id_cal_id_recurrence_id ON cal_events(id,cal_id,recurrence_id);
CREATE INDEX idx_cal_todos_flags_cal_id_recurrence_id ON cal_todos(flags,cal_id,recurrence_id);
CREATE INDEX idx_cal_todos_id_cal_id_recurrence_id ON cal_todos(id,cal_id,recurrence_id);
CREATE INDEX idx_cal_metadata_cal_id_item_id ON cal_metadata(cal_id,item_id);
CREATE INDEX idx_cal_properties_cal_id_item_id_recurrence_id_recurrence_id_tz ON cal_properties(cal_id,item_id,recurrence_id,recurrence_id_tz);
CREATE INDEX idx_cal_recurrence_cal_id_item_id ON cal_recurrence(cal_id,item_id);
CREATE TABLE cal_parameters (
    cal_id TEXT,
    item_id TEXT,
    recurrence_id INTEGER,
    recurrence_id_tz TEXT,
    key1 TEXT,
    key2 TEXT,
    value BLOB
);
CREATE INDEX idx_cal_parameters_cal_id_item_id_recurrence_id_recurrence_id_tz ON cal_parameters(cal_id,item_id,recurrence_id,recurrence_id_tz);
INSERT INTO cal_calendar_schema_version VALUES(23);
)sql";

// A database of that schema at `path`, held as Thunderbird holds it (WAL
// mode, exclusive lock: no -shm file), with `sql` run on it; open (the
// caller closes it) or null.
inline sqlite3* makeDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return db;
  // Exclusive locking is set before WAL, so SQLite enters WAL under that lock and keeps its
  // wal-index in process memory. Next comes the schema, then the caller's rows, all in one
  // sqlite3_exec. That call runs the statements in order and stops at the first that fails.
  const std::string all =
      std::string("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL;") + kSchema + sql;
  // A failing statement, in kSchema or in sql, closes the handle, so the caller only sees null and
  // the test's ASSERT_NE on the database catches its bad SQL.
  if (sqlite3_exec(db, all.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  // The database stays open and exclusive, so another connection to the file cannot read it until
  // this one closes, which is what DatabaseCopyTest's plain reader relies on.
  return db;
}

}  // namespace calendar::thunderbird::testing
