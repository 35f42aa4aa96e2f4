// The pages of several readers stored in one transaction, on both engines: what each page
// counts, which rows land, and how a refused row ends its page.
#include "logharvest/recordstore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <memory>
#include <semaphore>
#include <variant>

#include "cardlink/datetime.h"
#include "shell/workthread.h"
#include "site/recordstable.h"
#include "site/sitedatabase.h"
#include "site/testing/site_fixture.h"

namespace logharvest {
namespace {

using site::testing::RecordRow;
using site::testing::SiteEngine;
using site::testing::SiteFixture;

cardlink::TLogRecord Record(int second, std::int32_t card, std::int8_t mode = 1) {
    return {mode, card, cardlink::EncodeDateTime(2024, 5, 17, 8, second / 60, second % 60)};
}

RecordRow Stored(const cardlink::TLogRecord& rec, const char* reader) {
    return {site::RecTimeText(rec.RecTime), rec.CardNo, QString::fromLatin1(reader), rec.Mode};
}

// What StorePage gave for a page: its counts, or the text of what it raised.
using Outcome = std::variant<PageStored, std::string>;

struct Page {
    std::vector<cardlink::TLogRecord> records;
    const char* reader;
};

// A RecordStore on its site's thread, as a run has it; the test's thread is the loop.
class StoreOnEngines : public ::testing::TestWithParam<SiteEngine> {
  protected:
    StoreOnEngines() : site(QString(), GetParam()) { site.CreateDatabase(); }
    ~StoreOnEngines() override {
        if (thread_) thread_->Call([this] { Close(); });
    }

    void Open() {
        thread_ = std::make_unique<shell::WorkThread>(QStringLiteral("site database"), &back_);
        thread_->Call([this] {
            db_ = std::make_unique<site::SiteDatabase>(site::SiteAddress::Parse(site.DbPath()));
            store_ = std::make_unique<RecordStore>(*db_, *thread_);
        });
    }
    void Close() {
        store_.reset();
        db_.reset();
    }

    // Stores `pages` in one transaction: the site's thread is held until every page waits.
    std::vector<Outcome> StoreTogether(const std::vector<Page>& pages) {
        if (!thread_) Open();
        std::binary_semaphore hold(0);
        thread_->Post([&hold] { hold.acquire(); });
        std::vector<shell::Task<PageStored>> tasks;
        std::size_t done = 0;
        for (const Page& page : pages) {
            tasks.push_back(store_->StorePage(page.records, QString::fromLatin1(page.reader)));
            tasks.back().Start([&done] { ++done; });
        }
        hold.release();
        QTimer guard;
        guard.setSingleShot(true);
        guard.start(10000);
        while (done < pages.size() && guard.isActive()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        std::vector<Outcome> outcomes;
        for (shell::Task<PageStored>& task : tasks) {
            if (!task.Done()) {
                outcomes.emplace_back(std::string("not done"));
                continue;
            }
            try {
                outcomes.emplace_back(task.Result());
            } catch (const std::exception& error) {
                outcomes.emplace_back(std::string(error.what()));
            }
        }
        return outcomes;
    }

    SiteFixture site;

  private:
    QObject back_;
    std::unique_ptr<shell::WorkThread> thread_;
    std::unique_ptr<site::SiteDatabase> db_;
    std::unique_ptr<RecordStore> store_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreOnEngines, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

// stored, duplicates, handled of a page that stored all it had.
void ExpectCounts(const Outcome& outcome, int stored, int duplicates, int handled) {
    ASSERT_TRUE(std::holds_alternative<PageStored>(outcome)) << std::get<std::string>(outcome);
    const PageStored& counts = std::get<PageStored>(outcome);
    EXPECT_EQ(counts.stored, stored);
    EXPECT_EQ(counts.duplicates, duplicates);
    EXPECT_EQ(counts.handled, handled);
    EXPECT_FALSE(counts.error) << counts.error->toStdString();
}

// A record in the table already, one twice in a page, one on two pages of the transaction:
// each stored once, the first to come; the others count as duplicates.
TEST_P(StoreOnEngines, DuplicatesCountedOnceTheFirstIsStored) {
    const auto held = Record(2, 200);
    site.AddRecord(Stored(held, "10.0.0.9"));
    const Page first{{Record(1, 100), held, Record(3, 300), Record(1, 100, 2)}, "10.0.0.1"};
    const Page second{{Record(3, 300, 0), Record(4, 400)}, "10.0.0.2"};
    const std::vector<Outcome> outcomes = StoreTogether({first, second});
    ASSERT_EQ(outcomes.size(), 2u);
    ExpectCounts(outcomes[0], 2, 2, 4);
    ExpectCounts(outcomes[1], 1, 1, 2);
    std::vector<RecordRow> rows = site.Records();
    const auto byCard = [](const RecordRow& a, const RecordRow& b) { return a.cardNo < b.cardNo; };
    std::sort(rows.begin(), rows.end(), byCard);
    EXPECT_EQ(rows,
              (std::vector<RecordRow>{
                  Stored(first.records[0], "10.0.0.1"), Stored(held, "10.0.0.9"),
                  Stored(first.records[2], "10.0.0.1"), Stored(second.records[1], "10.0.0.2")}));
    // Stored again, every record is found.
    const std::vector<Outcome> again = StoreTogether({second});
    ExpectCounts(again[0], 0, 2, 2);
}

// A row the database refuses ends its page at it: a file keeps the records before it in slot
// order, a server takes the page back whole. The other page of the transaction is stored.
TEST_P(StoreOnEngines, RefusedRecordEndsOnlyItsPage) {
    const bool server = GetParam() == SiteEngine::PostgreSQL;
    if (server) {
        site.Execute(
            QStringLiteral("CREATE FUNCTION refuse_card() RETURNS trigger LANGUAGE "
                           "plpgsql AS $$ BEGIN IF NEW.cardno = 302 THEN RAISE "
                           "EXCEPTION 'card refused'; END IF; RETURN NEW; END $$"));
        site.Execute(
            QStringLiteral("CREATE TRIGGER records_refuse BEFORE INSERT ON records "
                           "FOR EACH ROW EXECUTE FUNCTION refuse_card()"));
    } else {
        site.Execute(
            QStringLiteral("CREATE TRIGGER records_refuse BEFORE INSERT ON records WHEN "
                           "NEW.CARDNO = 302 BEGIN SELECT RAISE(ABORT, 'card refused'); "
                           "END"));
    }
    const auto held = Record(31, 301);
    site.AddRecord(Stored(held, "10.0.0.9"));
    // Out of key order, so that a server stores the refused record before those of its page
    // that come before it in slot order.
    const Page refused{{Record(40, 400), held, Record(32, 302), Record(33, 303)}, "10.0.0.1"};
    const Page other{{Record(10, 100), Record(50, 500)}, "10.0.0.2"};
    const std::vector<Outcome> outcomes = StoreTogether({other, refused});
    ASSERT_EQ(outcomes.size(), 2u);
    ExpectCounts(outcomes[0], 2, 0, 2);
    ASSERT_TRUE(std::holds_alternative<PageStored>(outcomes[1]))
        << std::get<std::string>(outcomes[1]);
    const PageStored& stopped = std::get<PageStored>(outcomes[1]);
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(*stopped.error,
              QStringLiteral("the site database refused card 302 of 2024-05-17 08:00:32"));
    EXPECT_TRUE(stopped.detail.contains(QLatin1String("card refused")))
        << stopped.detail.toStdString();
    std::vector<RecordRow> expected{Stored(held, "10.0.0.9")};
    if (server) {
        EXPECT_EQ(stopped.handled, 0);
        EXPECT_EQ(stopped.stored, 0);
        EXPECT_EQ(stopped.duplicates, 0);
    } else {
        EXPECT_EQ(stopped.handled, 2);
        EXPECT_EQ(stopped.stored, 1);
        EXPECT_EQ(stopped.duplicates, 1);
        expected.push_back(Stored(refused.records[0], "10.0.0.1"));
    }
    expected.push_back(Stored(other.records[0], "10.0.0.2"));
    expected.push_back(Stored(other.records[1], "10.0.0.2"));
    std::vector<RecordRow> rows = site.Records();
    const auto byCard = [](const RecordRow& a, const RecordRow& b) { return a.cardNo < b.cardNo; };
    std::sort(rows.begin(), rows.end(), byCard);
    std::sort(expected.begin(), expected.end(), byCard);
    EXPECT_EQ(rows, expected);
}

// The pages of many readers at once hold more records than one statement takes.
TEST_P(StoreOnEngines, ManyReadersPagesInOneTransaction) {
    std::vector<Page> pages;
    static const char* const kReaders[] = {"10.0.1.1", "10.0.1.2", "10.0.1.3"};
    for (int k = 0; k < 40; ++k) {
        Page page{{}, kReaders[k % 3]};
        for (int slot = 0; slot < cardlink::kSlotsPerPage; ++slot) {
            page.records.push_back(Record(k * cardlink::kSlotsPerPage + slot, 1000 + slot));
        }
        pages.push_back(page);
    }
    // The last page begins with the first page's first record, stored by then.
    pages.back().records.front() = pages.front().records.front();
    site.AddRecord(Stored(pages[20].records[5], "10.0.0.9"));
    const std::vector<Outcome> outcomes = StoreTogether(pages);
    ASSERT_EQ(outcomes.size(), pages.size());
    for (std::size_t k = 0; k < pages.size(); ++k) {
        SCOPED_TRACE(k);
        const int duplicates = k == 20 || k + 1 == pages.size() ? 1 : 0;
        ExpectCounts(outcomes[k], cardlink::kSlotsPerPage - duplicates, duplicates,
                     cardlink::kSlotsPerPage);
    }
    EXPECT_EQ(site.Records().size(), pages.size() * cardlink::kSlotsPerPage - 1);
}

// A look-up that fails leaves every page of the transaction unstored, raising.
TEST_P(StoreOnEngines, FailingLookUpRaisesForEveryPage) {
    site.Execute(QStringLiteral("DROP TABLE records"));
    site.Execute(
        QStringLiteral("CREATE TABLE records (CARDNO INTEGER, READER TEXT, MODE INTEGER)"));
    const std::vector<Outcome> outcomes =
        StoreTogether({{{Record(1, 100)}, "10.0.0.1"}, {{Record(2, 200)}, "10.0.0.2"}});
    for (const Outcome& outcome : outcomes) {
        ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
        EXPECT_EQ(std::get<std::string>(outcome).rfind("Could not look up records", 0), 0u)
            << std::get<std::string>(outcome);
    }
    EXPECT_TRUE(site.Rows(QStringLiteral("SELECT CARDNO FROM records")).empty());
}

}  // namespace
}  // namespace logharvest
