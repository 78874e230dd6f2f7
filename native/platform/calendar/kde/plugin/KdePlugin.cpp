// datewise-kde.so: reads the event collections of KDE's PIM service
// (Akonadi) through its client library. The only file of the project that
// knows Qt, Akonadi or KCalendarCore; it hands plain C values to the store
// (KdePlugin.h), which does all the rest: order, kinds, digesting and
// answering the window.
#include <Akonadi/Collection>
#include <Akonadi/CollectionFetchJob>
#include <Akonadi/CollectionFetchScope>
#include <Akonadi/Item>
#include <Akonadi/ItemFetchJob>
#include <Akonadi/ItemFetchScope>
#include <Akonadi/Session>
#include <KCalendarCore/Event>
#include <KCalendarCore/ICalFormat>
#include <KCalendarCore/Incidence>
#include <KCalendarCore/MemoryCalendar>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calendar/kde/KdePlugin.h"

namespace {

// The plugin never prints: Qt's and KDE's messages go nowhere.
void discardMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// The application Qt's event loop and Akonadi's jobs need, made on the
// first call and kept: Akonadi's own singletons outlive any one call.
void ensureApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "datewise";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  (void)application;
}

class Budget {
 public:
  explicit Budget(int timeoutMs) : timeoutMs_(timeoutMs) { clock_.start(); }
  qint64 left() const { return timeoutMs_ - clock_.elapsed(); }

 private:
  QElapsedTimer clock_;
  const qint64 timeoutMs_;
};

// Runs `job` until it finishes or the budget runs out; true when it finished
// without an error. The job is deleted either way.
bool finish(KJob* job, const Budget& budget) {
  job->setAutoDelete(false);
  const std::unique_ptr<KJob> owned(job);
  if (budget.left() <= 0) return false;
  QEventLoop loop;
  bool done = false;
  QObject::connect(job, &KJob::result, &loop, [&done, &loop] {
    done = true;
    loop.quit();
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  timer.start(static_cast<int>(budget.left()));
  loop.exec();
  if (!done) {
    job->kill(KJob::Quietly);
    return false;
  }
  return job->error() == 0;
}

// Every event of the collection in the service's cache, as KCalendarCore
// writes a calendar of them: its VTIMEZONEs, then the events, a moved
// occurrence beside its series.
std::optional<QByteArray> collectionText(Akonadi::Session* session,
                                         const Akonadi::Collection& collection,
                                         const Budget& budget) {
  auto* job = new Akonadi::ItemFetchJob(collection, session);
  job->fetchScope().fetchFullPayload(true);
  // What the service holds, never what a resource would fetch from its
  // server: a lookup is no time to go to the network.
  job->fetchScope().setCacheOnly(true);
  job->fetchScope().setAncestorRetrieval(Akonadi::ItemFetchScope::None);
  job->fetchScope().setFetchModificationTime(false);
  job->fetchScope().setFetchRemoteIdentification(false);
  // The job's items are taken before it goes.
  Akonadi::Item::List items;
  QObject::connect(job, &Akonadi::ItemFetchJob::itemsReceived, job,
                   [&items](const Akonadi::Item::List& received) { items += received; });
  if (!finish(job, budget)) return std::nullopt;
  auto calendar = KCalendarCore::MemoryCalendar::Ptr::create(QTimeZone::utc());
  for (const Akonadi::Item& item : std::as_const(items)) {
    if (!item.hasPayload<KCalendarCore::Incidence::Ptr>()) continue;
    const auto incidence = item.payload<KCalendarCore::Incidence::Ptr>();
    if (incidence && incidence->type() == KCalendarCore::IncidenceBase::TypeEvent) {
      calendar->addIncidence(KCalendarCore::Incidence::Ptr(incidence->clone()));
    }
  }
  return KCalendarCore::ICalFormat().toString(calendar).toUtf8();
}

int read(const std::set<QString>& skip, int timeoutMs, DatewiseKdeSink sink, void* context) {
  const Budget budget(timeoutMs);
  qInstallMessageHandler(discardMessage);
  QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
  ensureApplication();
  Akonadi::Session session("datewise");
  auto* listing = new Akonadi::CollectionFetchJob(Akonadi::Collection::root(),
                                                  Akonadi::CollectionFetchJob::Recursive, &session);
  const QString eventType = KCalendarCore::Event::eventMimeType();
  listing->fetchScope().setContentMimeTypes({eventType});
  listing->fetchScope().setListFilter(Akonadi::CollectionFetchScope::Enabled);
  Akonadi::Collection::List collections;
  QObject::connect(
      listing, &Akonadi::CollectionFetchJob::collectionsReceived, listing,
      [&collections](const Akonadi::Collection::List& received) { collections += received; });
  if (!finish(listing, budget)) return 1;
  for (const Akonadi::Collection& c : std::as_const(collections)) {
    if (c.isVirtual() || !c.contentMimeTypes().contains(eventType) ||
        skip.count(c.resource()) > 0) {
      continue;
    }
    const auto ics = collectionText(&session, c, budget);
    if (!ics) {
      if (budget.left() <= 0) return 1;
      continue;  // a collection the service could not list: passed over
    }
    const QByteArray title = c.displayName().toUtf8();
    const QByteArray resource = c.resource().toUtf8();
    const QByteArray remoteId = c.remoteId().toUtf8();
    DatewiseKdeCollection out{};
    out.id = c.id();
    out.title = title.constData();
    out.resource = resource.constData();
    out.remoteId = remoteId.constData();
    const auto rights = c.rights();
    out.writable =
        (rights & (Akonadi::Collection::CanChangeItem | Akonadi::Collection::CanCreateItem)) != 0;
    out.ics = ics->constData();
    sink(context, &out);
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int datewise_kde_read(
    int abi, const char* const* skip, size_t skipCount, int timeoutMs, DatewiseKdeSink sink,
    void* context) {
  if (abi != DATEWISE_KDE_ABI || sink == nullptr) return 1;
  try {
    std::set<QString> skipped;
    for (size_t i = 0; i < skipCount; ++i) skipped.insert(QString::fromUtf8(skip[i]));
    return read(skipped, timeoutMs, sink, context);
  } catch (...) {
    return 1;
  }
}
