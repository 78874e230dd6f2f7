// The floor of the KDE source: the client library's own fetch of every
// collection's item ids and revisions, without payloads, which is all an
// unchanged lookup asks of the service. With `modify <summary>`, it renames
// the event of the first item instead, as a calendar program would: the
// service gives that item alone a new revision.
#include <Akonadi/Collection>
#include <Akonadi/CollectionFetchJob>
#include <Akonadi/CollectionFetchScope>
#include <Akonadi/Item>
#include <Akonadi/ItemFetchJob>
#include <Akonadi/ItemFetchScope>
#include <Akonadi/ItemModifyJob>
#include <KCalendarCore/Event>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool modify = argc == 3 && std::strcmp(argv[1], "modify") == 0;
  auto* collections = new Akonadi::CollectionFetchJob(Akonadi::Collection::root(),
                                                      Akonadi::CollectionFetchJob::Recursive);
  collections->fetchScope().setContentMimeTypes({KCalendarCore::Event::eventMimeType()});
  if (!collections->exec()) return 1;
  long long items = 0;
  for (const Akonadi::Collection& c : collections->collections()) {
    if (c.isVirtual() || !c.contentMimeTypes().contains(KCalendarCore::Event::eventMimeType())) {
      continue;
    }
    auto* job = new Akonadi::ItemFetchJob(c);
    // As little as the service can send: ids and revisions (and the mime
    // type, which it always sends).
    auto& scope = job->fetchScope();
    scope.fetchFullPayload(modify);
    scope.setCacheOnly(true);
    scope.setAncestorRetrieval(Akonadi::ItemFetchScope::None);
    scope.setFetchModificationTime(false);
    scope.setFetchRemoteIdentification(false);
    scope.setFetchGid(false);
    scope.setFetchTags(false);
    scope.setFetchVirtualReferences(false);
    scope.setFetchRelations(false);
    if (!job->exec()) return 1;
    items += job->items().size();
    if (modify && !job->items().isEmpty()) {
      Akonadi::Item item = job->items().front();
      auto incidence = item.payload<KCalendarCore::Incidence::Ptr>();
      incidence->setSummary(QString::fromUtf8(argv[2]));
      item.setPayload(incidence);
      auto* change = new Akonadi::ItemModifyJob(item);
      change->disableRevisionCheck();
      if (!change->exec()) return 1;
      std::printf("%s\n", incidence->uid().toUtf8().constData());
      std::fflush(stdout);
      _exit(0);
    }
  }
  std::printf("%lld\n", items);
  // Done: tearing down the client library's singletons is no part of the
  // fetch (datewise keeps them for the life of its process, too).
  std::fflush(stdout);
  _exit(0);
}
