// The console's changes in this process, a request at a time, on each engine: who may change
// the cards and start uploads, what a browser's or a Basic client's request must carry, the
// brake on changes, the checks of values, the audit rows, the CSV import against sitedb's, the
// cards pending, and an upload run as a child (a stand-in here) with its outcome read from the
// run history.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <map>

#include "console_site.h"
#include "site/testing/qt_printers.h"
#include "siteconsole/access.h"
#include "siteconsole/console.h"
#include "siteconsole/uploads.h"

namespace siteconsole {
namespace {

using site::testing::SiteEngine;
using testing::ConsoleSite;
using testing::Get;
using testing::Json;

// Children that are never started: what was asked is kept, and each ends when the test says.
class StandInChildren : public ChildStarter {
  public:
    // One Start that was asked for. The test plays the process by calling ended itself with an
    // exit status and the text the run printed, for example ended(3, "busy: ...").
    struct Child {
        QString program;
        QStringList arguments;
        Ended ended;
        // Tests write this same pid into a runs row, so that the row belongs to this child.
        qint64 pid;
    };
    // Returns at once and never calls ended by itself, so an upload stays running until the test
    // ends it. The pid comes from the size before the push: the first child gets 40000, the second
    // 40001.
    qint64 Start(const QString& program, const QStringList& arguments, Ended ended) override {
        children.push_back(
            {program, arguments, std::move(ended), static_cast<qint64>(40000 + children.size())});
        return children.back().pid;
    }
    // In the order they were started, so children[0] is the first upload that really began. An
    // upload that still waits for its turn has no entry yet.
    std::vector<Child> children;
};

// A browser signed in: its cookie, and the request token its pages carry.
struct Browser {
    // Just the name=value part of Set-Cookie, as a browser sends it back.
    QByteArray cookie;
    QByteArray token;
};

// Same host and port as the Host header written out in the read-only part of the first test. An
// Origin that differs from it is refused.
const QByteArray kOrigin = "http://127.0.0.1:8080";

// The users file is made once: a hash takes its time.
QString UsersFile() {
    // Static, because a QTemporaryDir deletes its directory when it is destroyed; a plain local
    // would take the users file away before any Console could load it.
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = QDir(dir.path()).filePath("users");
        // EXPECT and not ASSERT: ASSERT returns without a value, which does not compile in a
        // function that returns one. The same holds for SignIn and the lambdas below that return
        // something.
        EXPECT_TRUE(StartCrypto());
        // The password is the same for the three users because SignIn posts "pw" for whichever
        // name it is given.
        AddUser(file, "vera", QByteArray("pw"), Role::Viewer);
        AddUser(file, "otto", QByteArray("pw"), Role::Operator);
        AddUser(file, "ada", QByteArray("pw"), Role::Admin);
        return file;
    }();
    return path;
}

// Each test on each engine gets its own site, children, uploads and console, so upload numbers
// start at 1 and no test sees another's cards. Just the users file is shared.
class ConsoleChanges : public ::testing::TestWithParam<SiteEngine> {
  protected:
    // Members are built in the order they are declared, which is the order needed here: the view
    // takes the open database, and the uploads take the children and the view. The SQLite flag
    // makes uploads run one at a time; the upload test counts on it.
    ConsoleChanges()
        : site_(GetParam()),
          db_(site_.OpenForChanges()),
          view_(*db_, SiteView::Changing{}),
          uploads_("/opt/card-reader-suite/bin/cardloader", site_.site_.DbPath(),
                   GetParam() == SiteEngine::SQLite, children_, view_),
          log_(std::tmpfile()) {
        console_ = std::make_unique<Console>(view_, "logs.mdb", Users::Load(UsersFile()), log_);
        // Without this call the console answers a change with 403 and names --allow-changes, as
        // the read-only console in the first test does.
        console_->AllowChanges(uploads_);
    }
    // A file from std::tmpfile is deleted when it is closed, so the log leaves nothing behind.
    ~ConsoleChanges() override { std::fclose(log_); }

    // The real clock plus two offsets: laterMs for this one request, and clockMs_ for what earlier
    // Sends have added. After three Sends a request is stamped 450 ms ahead of the real time.
    QDateTime Now(qint64 laterMs = 0) const {
        return QDateTime::currentDateTime().addMSecs(laterMs + clockMs_);
    }
    // Calls the console directly, with no socket. The time is an argument, so a test can move a
    // second ahead without sleeping.
    HttpResponse Ask(const HttpRequest& request, qint64 laterMs = 0) {
        return console_->Handle(request, Now(laterMs));
    }

    // Signs in through the login form, then reads the token from a page, as a browser would.
    const Browser& SignIn(const QString& user) {
        // A user signs in once per test; later calls give back the same cookie and token. A test
        // can therefore compare a page's token with SignIn(user).token.
        auto found = browsers_.find(user);
        if (found != browsers_.end()) return found->second;
        HttpRequest login = Get("/login");
        login.method = "POST";
        login.body = "name=" + user.toUtf8() + "&password=pw";
        const QByteArray setCookie = Ask(login).Header("Set-Cookie");
        // Cuts the attributes off: from "name=value; Path=/" the part before the first semicolon
        // is kept. The token is still empty here and is filled in from the page below.
        Browser browser{setCookie.left(setCookie.indexOf(';')), {}};
        HttpRequest page = Get("/cards");
        page.headers.append({"Cookie", browser.cookie});
        // The raw string needs the delimiter re, because the pattern itself holds a parenthesis
        // followed by a quote, which would end a plain raw string early.
        const QRegularExpressionMatch meta =
            QRegularExpression(R"re(<meta name="csrf-token" content="([^"]+)">)re")
                .match(QString::fromUtf8(Ask(page).body));
        // A login that failed shows up here, since its page then has no token; the message names
        // the user.
        EXPECT_TRUE(meta.hasMatch()) << user.toStdString();
        browser.token = meta.captured(1).toLatin1();
        return browsers_.emplace(user, browser).first->second;
    }

    // A request from the console's own page in `user`'s browser.
    HttpRequest FromPage(const QString& user, const QByteArray& method, const QString& target,
                         const QByteArray& body = {}) {
        // May send two requests of its own, the login and a page, when this is the user's first
        // request in the test.
        const Browser& browser = SignIn(user);
        HttpRequest request = Get(target);
        request.method = method;
        request.body = body;
        request.headers.append({"Cookie", browser.cookie});
        request.headers.append({"Origin", kOrigin});
        // The cookie says who asks; Origin and the token show that the request comes from the
        // console's own page. The test of foreign requests takes these last two away or swaps
        // them, one at a time.
        request.headers.append({"X-CSRF-Token", browser.token});
        return request;
    }
    // Each change a little later than the one before, within the brake on changes.
    HttpResponse Send(const QString& user, const QByteArray& method, const QString& target,
                      const QByteArray& body = {}) {
        // At 150 ms apart, at most seven Sends fall into one second (0, 150, ... 900), which stays
        // below the ten a user may make. A shorter step could turn later requests of a long test
        // into 429. Tests of the brake use Ask instead, to set the times themselves.
        clockMs_ += 150;
        return Ask(FromPage(user, method, target, body));
    }
    // A read carries the cookie alone, with no Origin and no token, and leaves clockMs_ as it is.
    HttpResponse Read(const QString& user, const QString& target) {
        HttpRequest request = Get(target);
        request.headers.append({"Cookie", SignIn(user).cookie});
        return Ask(request);
    }

    // The column that gives the order of insertion on each engine. Without an ORDER BY, SQL
    // promises no order, and the tests compare whole lists and take the last row as the newest.
    QString Order() const { return GetParam() == SiteEngine::SQLite ? "rowid" : "row_order"; }
    std::vector<QStringList> Cards() const {
        return site_.site_.Rows("SELECT ipaddr, CARDNO, NAME FROM access ORDER BY " + Order());
    }
    // The time column is left out, since it differs from run to run; the audit test looks at it
    // separately. The name user is quoted because it is a reserved word in some SQL dialects. A
    // null comes back as the text "NULL".
    std::vector<QStringList> AuditRows() const {
        return site_.site_.Rows(
            "SELECT \"user\", address, action, reader, card, before, after "
            "FROM audit ORDER BY " +
            Order());
    }
    // Takes the reader as HOST:PORT, the form /api/readers uses, and asks as ada.
    QJsonObject ReaderEntry(const QString& reader) {
        for (const QJsonValue entry : Json(Read("ada", "/api/readers")).array()) {
            if (entry.toObject()["reader"] == reader) return entry.toObject();
        }
        // Fails the test but lets it go on with an empty object; the caller's toInt(-1) then
        // yields -1, which no expected count equals.
        ADD_FAILURE() << "no reader " << reader.toStdString();
        return {};
    }
    // A CardLoader run of this host, its visit to HOST:4370 as given.
    void AddUploadRun(int runId, qint64 pid, const QString& host, const QString& started,
                      const QString& outcome, const QString& message) const {
        // The run ends at the moment it started and has status 0 even when the visit's outcome is
        // "stopped", so the tests tell good uploads from failed ones by the visit, not by the
        // run's status. The host is this machine's name, as for a child started here.
        site_.site_.Execute(
            "INSERT INTO runs (run_id, program, host, pid, started, ended, status) VALUES (?, "
            "'CardLoader', ?, ?, ?, ?, 0)",
            {runId, QSysInfo::machineHostName(), pid, started, started});
        // The cards column is a fixed 2 whatever the message says; no test here compares it.
        site_.site_.Execute(
            "INSERT INTO reader_visits (run_id, ipaddr, ipport, started, ended, outcome, "
            "message, cards) VALUES (?, ?, '4370', ?, ?, ?, ?, 2)",
            {runId, host, started, started, outcome, message});
    }

    // The order of these members matters. Each one uses those above it, and they are destroyed
    // from the bottom up, so the console goes before the uploads, view and database it was given.
    ConsoleSite site_;
    std::unique_ptr<site::SiteDatabase> db_;
    SiteView view_;
    StandInChildren children_;
    Uploads uploads_;
    // Shared by the fixture's console and the read-only one in the first test.
    std::FILE* log_;
    std::unique_ptr<Console> console_;
    // A std::map keeps its elements in place when others are added, so the references SignIn
    // returns stay valid when another user signs in.
    std::map<QString, Browser> browsers_;
    // Milliseconds added to the real clock so far; it grows by 150 with each Send and never goes
    // back within a test.
    qint64 clockMs_ = 0;
};

TEST_P(ConsoleChanges, EachChangeIsForOperatorsAndAdminsAlone) {
    const auto calls = [](qint64 card) {
        const QString number = QString::number(card);
        return std::vector<std::tuple<QByteArray, QString, QByteArray, int>>{
            {"POST", "/api/cards",
             R"({"readers": ["10.0.0.7"], "card": )" + number.toUtf8() + R"(, "name": "N"})", 200},
            {"PATCH", "/api/cards/" + number, R"({"name": "M"})", 200},
            {"DELETE", "/api/cards/" + number + "?reader=10.0.0.7", {}, 200},
            {"POST", "/api/cards/import?mode=add&apply=1", "10.0.0.7," + number.toUtf8() + ",I\n",
             200},
            {"POST", "/api/cards/import?mode=sync", "10.0.0.6,2001,Carla\n", 200},
        };
    };
    const std::vector<QStringList> before = Cards();
    // The status in the tuple is for users who may change cards; for the viewer it is not used.
    for (const auto& [method, target, body, status] : calls(5000)) {
        const HttpResponse refused = Send("vera", method, target, body);
        EXPECT_EQ(refused.status, 403) << target.toStdString();
        EXPECT_TRUE(Json(refused).object()["error"].toString().contains("viewer"));
    }
    EXPECT_EQ(Send("vera", "POST", "/api/readers/10.0.0.5:4370/upload").status, 403);
    EXPECT_EQ(Read("vera", "/api/audit").status, 403);
    // No upload has been started yet, and still the answer is 403 and not 404: the role is checked
    // before the upload is looked up.
    EXPECT_EQ(Read("vera", "/api/uploads/1").status, 403);
    EXPECT_EQ(Cards(), before);
    EXPECT_TRUE(AuditRows().empty());

    qint64 card = 5001;
    for (const QString user : {"otto", "ada"}) {
        for (const auto& [method, target, body, status] : calls(card)) {
            const HttpResponse allowed = Send(user, method, target, body);
            EXPECT_EQ(allowed.status, status) << user.toStdString() << ' ' << target.toStdString()
                                              << ": " << allowed.body.toStdString();
        }
        ++card;
        EXPECT_EQ(Read(user, "/api/audit").status, 200);
    }
    // 202 and not 200: the upload has been accepted but is not finished, and on SQLite the second
    // one has not even started.
    EXPECT_EQ(Send("otto", "POST", "/api/readers/10.0.0.5:4370/upload").status, 202);
    EXPECT_EQ(Send("ada", "POST", "/api/readers/10.0.0.6:4370/upload").status, 202);
    // Uploads are numbered from 1 in the order they are asked for, so 2 is ada's; an operator may
    // follow an upload that someone else asked for.
    EXPECT_EQ(Read("otto", "/api/uploads/2").status, 200);
    // Each user's import left a card on 10.0.0.7.
    EXPECT_EQ(site_.site_.Rows("SELECT count(*) FROM access WHERE ipaddr = '10.0.0.7'"),
              std::vector<QStringList>{{"2"}});

    // The same console without --allow-changes changes nothing for anyone, and shows no button.
    Console readOnly(view_, "logs.mdb", Users::Load(UsersFile()), log_);
    // SignIn speaks to the fixture's console, so this one needs its own login and its own cookie.
    HttpRequest login = Get("/login");
    login.method = "POST";
    login.body = "name=ada&password=pw";
    const QByteArray setCookie = readOnly.Handle(login, Now()).Header("Set-Cookie");
    HttpRequest add = Get("/api/cards");
    add.method = "POST";
    add.body = R"({"readers": ["10.0.0.7"], "card": 6000})";
    // Replaces the whole header list, so Host is written out here and no token is sent. A missing
    // token gives 403 as well, which is why the error text is checked: it must be the one about
    // --allow-changes.
    add.headers = {{"Host", "127.0.0.1:8080"},
                   {"Cookie", setCookie.left(setCookie.indexOf(';'))},
                   {"Origin", kOrigin}};
    const HttpResponse refused = readOnly.Handle(add, Now());
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(Json(refused).object()["error"].toString().contains("--allow-changes"));
    HttpRequest page = Get("/cards");
    // The Cookie pair, second in the list assigned above.
    page.headers.append(add.headers[1]);
    // The quote is left open on purpose, so that it matches any class list that begins with
    // "change".
    EXPECT_FALSE(readOnly.Handle(page, Now()).body.contains("class=\"change"));
    EXPECT_EQ(readOnly.Handle(page, Now()).status, 200);
}

// A browser's request carries its session's token from the console's own page; a Basic client
// sends X-Requested-With. Whatever is refused changes nothing.
TEST_P(ConsoleChanges, ARequestFromAnotherSiteChangesNothing) {
    // Card 7000 is not in the site at first, so a request that got through by mistake would show
    // up in the count of cards.
    const QByteArray body = R"({"readers": ["10.0.0.7"], "card": 7000})";
    // Takes a good request and removes one header, so a refusal can come from nothing else.
    const auto without = [&](const QByteArray& header) {
        HttpRequest request = FromPage("otto", "POST", "/api/cards", body);
        request.headers.removeIf([&](const auto& pair) { return pair.first == header; });
        return request;
    };
    // Removes the old value first; appending alone would leave two headers of the same name.
    const auto with = [&](const QByteArray& header, const QByteArray& value) {
        HttpRequest request = without(header);
        request.headers.append({header, value});
        return request;
    };
    // A Basic client has no cookie and so no session token to send; X-Requested-With takes the
    // token's place.
    HttpRequest basic = Get("/api/cards");
    basic.method = "POST";
    basic.body = body;
    basic.headers.append(
        {QByteArray("Authorization"), "Basic " + QByteArray("otto:pw").toBase64()});
    // Copied before basic gains its X-Requested-With near the end of the test. This copy has the
    // header but a foreign Origin, which shows that the header alone is not enough.
    HttpRequest basicForeign = basic;
    basicForeign.headers.append({QByteArray("X-Requested-With"), QByteArray("curl")});
    basicForeign.headers.append({QByteArray("Origin"), QByteArray("https://elsewhere.example")});
    const struct {
        const char* what;
        HttpRequest request;
    } refused[] = {
        {"no token", without("X-CSRF-Token")},
        {"another session's token", with("X-CSRF-Token", SignIn("ada").token)},
        {"no origin", without("Origin")},
        {"a foreign origin", with("Origin", "https://elsewhere.example")},
        {"Basic without X-Requested-With", basic},
        {"Basic from a foreign origin", basicForeign},
    };
    // Ask does not step the clock as Send does. The six requests here and the three below make
    // nine, which stays under ten in a second even if refused ones are counted; more cases would
    // need later times.
    for (const auto& [what, request] : refused) {
        EXPECT_EQ(Ask(request).status, 403) << what;
    }
    EXPECT_EQ(Cards().size(), 3u);
    EXPECT_TRUE(AuditRows().empty());

    // The token as a form field, and Basic with the header, are taken.
    HttpRequest form = FromPage("otto", "DELETE", "/api/cards/7000?reader=10.0.0.7");
    const QByteArray token = SignIn("otto").token;
    // The token moves from the header to the body, the way a plain HTML form has to send it, since
    // a form cannot set headers of its own.
    form.headers.removeIf([](const auto& pair) { return pair.first == "X-CSRF-Token"; });
    form.headers.append(
        {QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")});
    // Percent-encoded because form decoding would change some characters, for example turn a plus
    // sign into a space, and the token would no longer match.
    form.body = "csrf=" + QUrl::toPercentEncoding(QString::fromLatin1(token));
    // Adds card 7000 first, so that the form's delete, built earlier but sent after this, has
    // something to remove.
    EXPECT_EQ(Ask(FromPage("otto", "POST", "/api/cards", body)).status, 200);
    const HttpResponse removed = Ask(form);
    EXPECT_EQ(removed.status, 200) << removed.body.toStdString();
    basic.headers.append({QByteArray("X-Requested-With"), QByteArray("XMLHttpRequest")});
    // Taken although no Origin was added, while a request with a cookie and no Origin was refused
    // above. It can add 7000 again because the form has just removed it.
    EXPECT_EQ(Ask(basic).status, 200);
    // Three at the start, plus one added, minus one removed, plus one added by the Basic client.
    EXPECT_EQ(Cards().size(), 4u);
}

TEST_P(ConsoleChanges, AfterTenChangesInASecondAUserWaitsAndNoOtherDoes) {
    // A preview changes no card but still counts for the brake, so the same request can be
    // repeated without being refused as a duplicate. It uses Ask, so clockMs_ stays 0 and laterMs
    // alone sets the distance between requests.
    const auto preview = [&](const QString& user, qint64 laterMs) {
        return Ask(FromPage(user, "POST", "/api/cards/import?mode=add", "10.0.0.7,1,A\n"), laterMs);
    };
    // Ten requests at 0, 10, ... 90 ms use up the allowance.
    for (int i = 0; i < ChangeBrake::kAllowed; ++i) {
        EXPECT_EQ(preview("otto", i * 10).status, 200) << i;
    }
    // At 500 ms the first ten are still less than a second old, so the eleventh is refused.
    const HttpResponse braked = preview("otto", 500);
    EXPECT_EQ(braked.status, 429);
    // Retry-After counts in whole seconds, so the half second that is left is told as 1.
    EXPECT_EQ(braked.Header("Retry-After"), "1");
    EXPECT_EQ(preview("ada", 500).status, 200);
    // By 1010 ms the request made at 0 is more than a second old, and otto may go on.
    EXPECT_EQ(preview("otto", 1010).status, 200);
}

// The checks of sitedb's import, and a reader that is not listed is not there: 404. None leaves
// a change or an audit row behind.
TEST_P(ConsoleChanges, ValuesAreCheckedAsSitedbChecksThem) {
    const struct {
        QByteArray method;
        QString target;
        QByteArray body;
        int status;
        // Compared as the whole text, so a reworded message has to be changed here too.
        QString error;
    } cases[] = {
        {"POST", "/api/cards", R"({"readers": ["10.0.0.5"], "card": 16777216})", 400,
         "card 16777216 is outside 0..16777215 (a reader keeps 24 bits of it)"},
        {"POST", "/api/cards", R"({"readers": ["10.0.0.5"], "card": -1})", 400,
         "card must be a card number"},
        {"POST", "/api/cards", R"({"readers": ["10.0.0.5"], "card": 1.5})", 400,
         "card must be a card number"},
        {"POST", "/api/cards", R"({"readers": ["10.0.0.5"], "card": "12"})", 400,
         "card must be a card number"},
        {"POST", "/api/cards", R"({"readers": ["10.0.0.5", "10.0.0.9"], "card": 3})", 404,
         "reader 10.0.0.9 is not listed in readers"},
        {"POST", "/api/cards", R"({"readers": ["10.0.0.6", "10.0.0.5"], "card": 1002})", 400,
         "card 1002 is already listed for 10.0.0.5"},
        {"POST", "/api/cards", R"({"readers": ["10.0.0.6", "10.0.0.6"], "card": 3})", 400,
         "reader 10.0.0.6 is given twice"},
        {"POST", "/api/cards", R"({"readers": [], "card": 3})", 400, "no reader is given"},
        {"POST", "/api/cards", R"({"readers": ["10.0.0.6"], "card": 3, "name": 7})", 400,
         "name must be a text"},
        {"POST", "/api/cards", R"({"readers": ["10.0.0.6"], "card": 3, "colour": "red"})", 400,
         "unknown key 'colour'"},
        {"POST", "/api/cards", "readers=10.0.0.6&card=3", 400, "the body is not a JSON object"},
        {"PATCH", "/api/cards/1002", R"({"name": "B", "readers": ["10.0.0.6"]})", 404,
         "card 1002 is not listed for 10.0.0.6"},
        {"PATCH", "/api/cards/9999", R"({"name": "B"})", 404,
         "card 9999 is not listed for any reader"},
        {"PATCH", "/api/cards/1002", R"({})", 400, "name must be a text"},
        {"PATCH", "/api/cards/x1", R"({"name": "B"})", 400,
         "the card must be a card number, not 'x1'"},
        {"DELETE",
         "/api/cards/1002?reader=10.0.0.9",
         {},
         404,
         "reader 10.0.0.9 is not listed in readers"},
        {"DELETE",
         "/api/cards/2001?reader=10.0.0.5",
         {},
         404,
         "card 2001 is not listed for "
         "10.0.0.5"},
        {"DELETE", "/api/cards/1002?host=10.0.0.5", {}, 400, "unknown parameter 'host'"},
        {"POST", "/api/cards/import?mode=merge", "10.0.0.5,1,A\n", 400, "mode must be add or sync"},
        {"POST", "/api/cards/import?mode=add&apply=yes", "10.0.0.5,1,A\n", 400, "apply must be 1"},
        {"POST",
         "/api/readers/10.0.0.9:4370/upload",
         {},
         404,
         "no reader 10.0.0.9:4370 is listed in readers (HOST:PORT)"},
        {"POST",
         "/api/readers/10.0.0.5:4371/upload",
         {},
         404,
         "no reader 10.0.0.5:4371 is listed in readers (HOST:PORT)"},
    };
    for (const auto& c : cases) {
        // Send and not Ask: the table has more than ten rows, and without the steps of the clock
        // the brake would answer some of them.
        const HttpResponse response = Send("otto", c.method, c.target, c.body);
        EXPECT_EQ(response.status, c.status)
            << c.target.toStdString() << ' ' << c.body.toStdString();
        EXPECT_EQ(Json(response).object()["error"].toString(), c.error)
            << c.target.toStdString() << ' ' << c.body.toStdString();
    }
    EXPECT_EQ(Cards().size(), 3u);
    EXPECT_TRUE(AuditRows().empty());
    // The upload cases must fail before a child is started, including the one where the host is
    // listed but the port is not.
    EXPECT_TRUE(children_.children.empty());

    // A name is stored whole; the answer tells what the reader will not show of it.
    const QString name = QString::fromUtf8("Ōta Ken-Ichirō Watanabe");
    // Uses the highest card number that is taken, 16777215, together with a name that breaks both
    // of the reader's limits, so one answer must carry two warnings and still be a success.
    const HttpResponse added =
        Send("otto", "POST", "/api/cards",
             R"({"readers": ["10.0.0.7"], "card": 16777215, "name": ")" + name.toUtf8() + "\"}");
    ASSERT_EQ(added.status, 200) << added.body.toStdString();
    const QJsonArray warnings = Json(added).object()["warnings"].toArray();
    // ASSERT, because the lines below index the list.
    ASSERT_EQ(warnings.size(), 2);
    // The name has 23 characters and the reader shows the first 16. Those end in the W of
    // Watanabe, and each ō or Ō becomes a question mark, which gives '?ta Ken-Ichir? W'.
    EXPECT_EQ(warnings[0].toObject()["why"].toString(),
              QString::fromUtf8("NAME 'Ōta Ken-Ichirō Watanabe' has characters the reader's code "
                                "page lacks (Ōō): the reader shows '?ta Ken-Ichir? W'"));
    EXPECT_TRUE(warnings[1].toObject()["why"].toString().contains("longer than the 16 characters"));
    // The import's answer gives a line number with what it refuses; an add has no file, so there
    // is no line to tell.
    EXPECT_FALSE(warnings[1].toObject().contains("line"));
    EXPECT_EQ(Cards().back(), (QStringList{"10.0.0.7", "16777215", name}));
}

TEST_P(ConsoleChanges, EveryChangeLeavesItsAuditRowsInItsOwnTransaction) {
    // ASSERT for each step, since the list of audit rows below makes sense just when the whole
    // sequence has happened.
    ASSERT_EQ(Send("otto", "POST", "/api/cards",
                   R"({"readers": ["10.0.0.6", "10.0.0.7"], "card": 42, "name": "Eve"})")
                  .status,
              200);
    // No readers are given, so the rename reaches each reader that lists card 42: here two, and so
    // two audit rows.
    const HttpResponse renamed = Send("otto", "PATCH", "/api/cards/42", R"({"name": "Eve B."})");
    ASSERT_EQ(renamed.status, 200);
    EXPECT_EQ(Json(renamed).object()["rename"].toArray().size(), 2);
    // A name as it is already changes nothing, and tells nothing.
    EXPECT_TRUE(Json(Send("otto", "PATCH", "/api/cards/42", R"({"name": "Eve B."})"))
                    .object()["rename"]
                    .toArray()
                    .isEmpty());
    ASSERT_EQ(Send("ada", "DELETE", "/api/cards/42?reader=10.0.0.6").status, 200);
    ASSERT_EQ(Send("ada", "POST", "/api/cards/import?mode=add&apply=1", "10.0.0.7,43,Fay\n").status,
              200);
    ASSERT_EQ(Send("ada", "POST", "/api/cards/import?mode=sync&apply=1", "10.0.0.6,2001,Carla M\n")
                  .status,
              200);
    ASSERT_EQ(Send("otto", "POST", "/api/readers/10.0.0.5:4370/upload").status, 202);
    const QString at = "127.0.0.1";
    // An add has no name before and a removal none after. The second rename to "Eve B." has no
    // row, because it changed nothing. An upload gives its reader as HOST:PORT, where card changes
    // give the host, and has no card or names.
    EXPECT_EQ(AuditRows(), (std::vector<QStringList>{
                               {"otto", at, "add", "10.0.0.6", "42", "NULL", "Eve"},
                               {"otto", at, "add", "10.0.0.7", "42", "NULL", "Eve"},
                               {"otto", at, "rename", "10.0.0.6", "42", "Eve", "Eve B."},
                               {"otto", at, "rename", "10.0.0.7", "42", "Eve", "Eve B."},
                               {"ada", at, "remove", "10.0.0.6", "42", "Eve B.", "NULL"},
                               {"ada", at, "import", "10.0.0.7", "43", "NULL", "Fay"},
                               {"ada", at, "sync", "10.0.0.6", "2001", "Carla", "Carla M"},
                               {"otto", at, "upload", "10.0.0.5:4370", "NULL", "NULL", "NULL"},
                           }));
    const std::vector<QStringList> times =
        site_.site_.Rows("SELECT at FROM audit ORDER BY " + Order());
    EXPECT_TRUE(times.front()[0].startsWith(QDate::currentDate().toString(Qt::ISODate)));

    // An audit row that cannot be written takes its change with it.
    site_.site_.Execute("DROP TABLE audit");
    // The table is there but lacks the columns an audit row needs, so writing the row fails after
    // the request itself has passed its checks.
    site_.site_.Execute("CREATE TABLE audit (at TEXT)");
    const std::vector<QStringList> before = Cards();
    const HttpResponse failed = Send("otto", "POST", "/api/cards",
                                     R"({"readers": ["10.0.0.5"], "card": 44, "name": "Gus"})");
    EXPECT_EQ(failed.status, 503) << failed.body.toStdString();
    // The card must not be there either: its insert and the audit row are undone together.
    EXPECT_EQ(Cards(), before);
}

// The console's import and sitedb's make the same changes and refusals of one file, on two
// sites alike.
TEST_P(ConsoleChanges, AnImportPreviewedThenAppliedIsSitedbs) {
    // The real sitedb program, expected in the directory of this test's executable; it must be
    // built before this test can run.
    const QString sitedb = QDir(QCoreApplication::applicationDirPath()).filePath("sitedb");
    QTemporaryDir files;
    // Runs a sitedb command on the other site and returns the refused lines as "LINE why", the
    // same shape refusedOf makes from the console's JSON, so the two lists can be compared
    // directly.
    const auto runSitedb = [&](const ConsoleSite& other, const char* command,
                               const QByteArray& csv) {
        const QString path = QDir(files.path()).filePath("cards.csv");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(csv);
        // Closed before sitedb starts, so that the whole text has been written out when it reads
        // the file.
        file.close();
        QProcess run;
        run.start(sitedb, {command, path, "--db", other.site_.DbPath()});
        EXPECT_TRUE(run.waitForFinished(30000));
        QStringList refused;
        for (const QString& line : QString::fromUtf8(run.readAllStandardError()).split('\n')) {
            // Turns "cards.csv:3: refused: reader ..." into "3 reader ...". The file name must
            // stay the one used above; lines of any other form are passed over.
            const QRegularExpressionMatch match =
                QRegularExpression(R"(^.*cards\.csv:(\d+): refused: (.*)$)").match(line);
            if (match.hasMatch()) refused << match.captured(1) + ' ' + match.captured(2);
        }
        return refused;
    };
    const auto refusedOf = [](const QJsonObject& answer) {
        QStringList refused;
        for (const QJsonValue line : answer["refused"].toArray()) {
            refused << QString::number(line.toObject()["line"].toInt()) + ' ' +
                           line.toObject()["why"].toString();
        }
        return refused;
    };
    const QByteArray withRefusals =
        "ipaddr,CARDNO,NAME\n10.0.0.5,1003,Dee\n10.0.0.9,1,Ann\n10.0.0.5,12ab,Bo\n"
        "10.0.0.6,2001,Carla\n10.0.0.6,2002,\"Moss, Kim\"\n";
    // No header, which is accepted too. Against the starting cards it leaves 1002 alone, adds
    // 1003, renames 2001, and drops 1001 by not naming it.
    const QByteArray clean = "10.0.0.5,1002,Bob\n10.0.0.5,1003,Dee\n10.0.0.6,2001,Carla Moss\n";
    // The add pass must leave the fixture's cards untouched, since the sync pass starts from the
    // same site; it does, because its only apply is refused. The sync pass does change them, so it
    // comes last.
    for (const char* mode : {"add", "sync"}) {
        SCOPED_TRACE(mode);
        // Wrapped in a QByteArray because comparing two char pointers would compare addresses and
        // not text.
        const char* command = QByteArray(mode) == "add" ? "import-cards" : "sync-cards";
        const QString preview = QStringLiteral("/api/cards/import?mode=") + mode;
        // New for each mode, because sitedb's import-cards really adds the lines it accepts.
        ConsoleSite other(GetParam());
        const std::vector<QStringList> before = Cards();

        const HttpResponse previewed = Send("otto", "POST", preview, withRefusals);
        ASSERT_EQ(previewed.status, 200) << previewed.body.toStdString();
        const QJsonObject answer = Json(previewed).object();
        EXPECT_EQ(answer["applied"], false);
        EXPECT_EQ(refusedOf(answer),
                  QStringList({"3 reader 10.0.0.9 is not listed in readers",
                               "4 CARDNO '12ab' is not a whole number"}) +
                      (QByteArray(mode) == "add"
                           ? QStringList{"5 card 2001 is already listed for 10.0.0.6"}
                           : QStringList{}));
        EXPECT_EQ(refusedOf(answer), runSitedb(other, command, withRefusals));
        // Applied, a file with a line refused changes nothing.
        const HttpResponse applied = Send("otto", "POST", preview + "&apply=1", withRefusals);
        EXPECT_EQ(applied.status, 400);
        EXPECT_TRUE(Json(applied).object()["error"].toString().startsWith("nothing changed"));
        EXPECT_EQ(Cards(), before);
        // Here the two differ on purpose: the console applies a file whole or not at all, while
        // sitedb adds the good lines of the same file. So the preview is compared with what sitedb
        // really added.
        if (QByteArray(mode) == "add") {
            // sitedb added the lines it did not refuse: those the preview lists.
            QStringList listed;
            for (const QJsonValue add : answer["add"].toArray()) {
                listed << add.toObject()["reader"].toString() + ' ' +
                              QString::number(add.toObject()["card"].toInteger()) + ' ' +
                              add.toObject()["name"].toString();
            }
            QStringList added;
            for (const QStringList& row : other.site_.Rows(
                     "SELECT ipaddr, CARDNO, NAME FROM access WHERE CARDNO IN (1003, 2002)")) {
                added << row.join(' ');
            }
            EXPECT_EQ(listed, QStringList({"10.0.0.5 1003 Dee", "10.0.0.6 2002 Moss, Kim"}));
            EXPECT_EQ(added, listed);
            continue;
        }
        // A clean sync: the preview's lists, then the same cards as sitedb leaves.
        const QJsonObject cleanPreview = Json(Send("otto", "POST", preview, clean)).object();
        // Card 1003 is new to 10.0.0.5. Card 1002 keeps its name and so appears in none of the
        // lists.
        EXPECT_EQ(cleanPreview["add"].toArray().size(), 1);
        EXPECT_EQ(cleanPreview["rename"].toArray()[0].toObject(),
                  (QJsonObject{{"reader", "10.0.0.6"},
                               {"card", 2001},
                               {"before", "Carla"},
                               {"after", "Carla Moss"}}));
        // Card 1001 goes because the file names its reader but not the card. Its name is markup,
        // and JSON gives it back as it is stored; the pages have to escape it.
        EXPECT_EQ(
            cleanPreview["remove"].toArray()[0].toObject(),
            (QJsonObject{
                {"reader", "10.0.0.5"}, {"card", 1001}, {"name", "<img src=x onerror=alert(1)>"}}));
        EXPECT_EQ(Cards(), before);
        const HttpResponse done = Send("otto", "POST", preview + "&apply=1", clean);
        ASSERT_EQ(done.status, 200) << done.body.toStdString();
        EXPECT_EQ(Json(done).object()["applied"], true);
        EXPECT_TRUE(runSitedb(other, command, clean).isEmpty());
        EXPECT_EQ(Cards(),
                  other.site_.Rows("SELECT ipaddr, CARDNO, NAME FROM access ORDER BY " + Order()));
    }
}

TEST_P(ConsoleChanges, CardsPendingCountChangesSinceTheLastUploadThatWentWell) {
    // The default of -1 keeps a missing count apart from a count of 0, which is a real answer
    // here.
    const auto pending = [&](const QString& reader) {
        return ReaderEntry(reader)["cards_pending"].toInt(-1);
    };
    // Never served by CardLoader: every card.
    EXPECT_EQ(pending("10.0.0.5:4370"), 2);
    EXPECT_EQ(pending("10.0.0.6:4370"), 1);
    EXPECT_EQ(pending("10.0.0.7:4370"), 0);
    // Fixed once, so that the uploads below can be placed around the changes. The four Sends are
    // stamped at least 150 to 600 ms after it.
    const QDateTime now = QDateTime::currentDateTime();
    AddUploadRun(10, 11, "10.0.0.5", SiteTime(now.addSecs(-3600)), "done", "2 cards in 1 block");
    AddUploadRun(11, 12, "10.0.0.6", SiteTime(now.addSecs(-3600)), "done", "1 card in 1 block");
    EXPECT_EQ(pending("10.0.0.5:4370"), 0);
    EXPECT_EQ(pending("10.0.0.6:4370"), 0);

    // Adds, renames and removals all count, each card once.
    ASSERT_EQ(Send("otto", "POST", "/api/cards",
                   R"({"readers": ["10.0.0.5", "10.0.0.7"], "card": 1003, "name": "Dee"})")
                  .status,
              200);
    ASSERT_EQ(Send("otto", "PATCH", "/api/cards/1001", R"({"name": "Al"})").status, 200);
    ASSERT_EQ(Send("otto", "PATCH", "/api/cards/1003", R"({"name": "Di"})").status, 200);
    // No reader is given, so the card is removed from each reader that lists it.
    ASSERT_EQ(Send("otto", "DELETE", "/api/cards/2001").status, 200);
    EXPECT_EQ(pending("10.0.0.5:4370"), 2);
    EXPECT_EQ(pending("10.0.0.6:4370"), 1);
    EXPECT_EQ(pending("10.0.0.7:4370"), 1);
    // An upload that began before the changes took the list before them; one that failed
    // changes nothing.
    AddUploadRun(12, 13, "10.0.0.5", SiteTime(now.addSecs(-5)), "done", "2 cards in 1 block");
    AddUploadRun(13, 14, "10.0.0.6", SiteTime(now.addSecs(30)), "stopped", "no connection");
    EXPECT_EQ(pending("10.0.0.5:4370"), 2);
    EXPECT_EQ(pending("10.0.0.6:4370"), 1);
    AddUploadRun(14, 15, "10.0.0.5", SiteTime(now.addSecs(30)), "done", "3 cards in 1 block");
    EXPECT_EQ(pending("10.0.0.5:4370"), 0);
    EXPECT_EQ(pending("10.0.0.6:4370"), 1);

    const QString page = QString::fromUtf8(Read("otto", "/reader/10.0.0.6").body);
    EXPECT_TRUE(page.contains("<td>10.0.0.6:4370</td><td class=\"number pending\">1</td>"))
        << page.toStdString();
    // A viewer cannot upload but does see on the first page that cards are pending.
    EXPECT_TRUE(
        QString::fromUtf8(Read("vera", "/").body).contains("<td class=\"number pending\">1</td>"));
}

TEST_P(ConsoleChanges, AnUploadRunsCardLoaderForItsReaderAndReadsItsOutcomeFromTheHistory) {
    const HttpResponse started = Send("otto", "POST", "/api/readers/10.0.0.5:4370/upload");
    ASSERT_EQ(started.status, 202) << started.body.toStdString();
    EXPECT_EQ(started.body, "{\"upload\":1}\n");
    ASSERT_EQ(children_.children.size(), 1u);
    EXPECT_EQ(children_.children[0].program, "/opt/card-reader-suite/bin/cardloader");
    // The whole argument list in order: the site, the one reader to serve as HOST:PORT, and
    // --quiet.
    EXPECT_EQ(children_.children[0].arguments,
              QStringList({"--db", site_.site_.DbPath(), "--reader", "10.0.0.5:4370", "--quiet"}));
    // A reader has one upload at a time, whoever asks. The 409 gives the number of the upload
    // under way, so ada can follow otto's.
    const HttpResponse again = Send("ada", "POST", "/api/readers/10.0.0.5:4370/upload");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(Json(again).object()["upload"], 1);
    // While it runs, message and run_id are present but null, not left out.
    EXPECT_EQ(Json(Read("otto", "/api/uploads/1")).object(),
              (QJsonObject{{"upload", 1},
                           {"reader", "10.0.0.5:4370"},
                           {"state", "running"},
                           {"message", QJsonValue()},
                           {"run_id", QJsonValue()}}));
    // A site in a file is held by one run at a time: the next upload waits for this one.
    ASSERT_EQ(Send("otto", "POST", "/api/readers/10.0.0.6:4370/upload").status, 202);
    const std::size_t parallel = GetParam() == SiteEngine::SQLite ? 1 : 2;
    EXPECT_EQ(children_.children.size(), parallel);

    // The row goes in before the child is ended and carries the pid Start gave, this host's name
    // and the reader's address, which tie it to upload 1.
    AddUploadRun(20, children_.children[0].pid, "10.0.0.5", SiteTime(QDateTime::currentDateTime()),
                 "done", "2 cards in 1 block");
    // The run's own text is empty, so the message checked next can come from nowhere but the
    // history.
    children_.children[0].ended(0, {});
    EXPECT_EQ(Json(Read("otto", "/api/uploads/1")).object(),
              (QJsonObject{{"upload", 1},
                           {"reader", "10.0.0.5:4370"},
                           {"state", "done"},
                           {"message", "2 cards in 1 block"},
                           {"run_id", 20}}));
    // On SQLite the second child was started by the end of the first; on the other engines it was
    // there already. From here on the engines behave alike.
    ASSERT_EQ(children_.children.size(), 2u);
    // A run that never came to its reader: the site held by another run, say.
    children_.children[1].ended(3, "busy: logs.mdb is in use by LogHarvest on hq, pid 100\n");
    // No visit was recorded for this run, so the message is the line the run printed, without its
    // line end, and run_id stays null.
    const QJsonObject busy = Json(Read("otto", "/api/uploads/2")).object();
    EXPECT_EQ(busy["state"], "stopped");
    EXPECT_EQ(busy["message"], "busy: logs.mdb is in use by LogHarvest on hq, pid 100");
    EXPECT_TRUE(busy["run_id"].isNull());
    EXPECT_EQ(Read("otto", "/api/uploads/9").status, 404);

    // The reader's page tells the outcome, and offers the next upload.
    const QString page = QString::fromUtf8(Read("otto", "/reader/10.0.0.5").body);
    EXPECT_TRUE(page.contains("<td class=\"upload-state done\">done: 2 cards in 1 block</td>"))
        << page.toStdString();
    EXPECT_TRUE(page.contains("data-action=\"/api/readers/10.0.0.5:4370/upload\""));
    // Once its upload has ended the reader is free again: 202, where the same request gave 409
    // before.
    EXPECT_EQ(Send("otto", "POST", "/api/readers/10.0.0.5:4370/upload").status, 202);
}

TEST_P(ConsoleChanges, CardsAreSearchedAndPagedAndAViewerSeesNoButton) {
    // The name holds % and _, the two wildcards of SQL LIKE, which a search must take as plain
    // characters.
    ASSERT_EQ(Send("otto", "POST", "/api/cards",
                   R"({"readers": ["10.0.0.7"], "card": 7, "name": "100% Jo_"})")
                  .status,
              200);
    const auto found = [&](const QString& query) {
        QStringList cards;
        for (const QJsonValue card :
             Json(Read("vera", "/api/cards?" + query)).object()["cards"].toArray()) {
            cards << card.toObject()["reader"].toString() + ' ' +
                         QString::number(card.toObject()["card"].toInteger());
        }
        return cards;
    };
    EXPECT_EQ(found(""),
              QStringList({"10.0.0.5 1001", "10.0.0.5 1002", "10.0.0.6 2001", "10.0.0.7 7"}));
    // The search ignores case: the card's name is Bob.
    EXPECT_EQ(found("name=BOB"), QStringList{"10.0.0.5 1002"});
    // %25 is an encoded percent sign. Taken as a wildcard it would find all four cards.
    EXPECT_EQ(found("name=%25"), QStringList{"10.0.0.7 7"});
    // Taken as a wildcard, the underscore would also match the last letter of Bob.
    EXPECT_EQ(found("name=o_"), QStringList{"10.0.0.7 7"});
    EXPECT_EQ(found("card=2001"), QStringList{"10.0.0.6 2001"});
    // The conditions are joined with AND: card 2001 exists, but on another reader.
    EXPECT_EQ(found("reader=10.0.0.5&card=2001"), QStringList{});
    QStringList paged;
    QString next;
    // With a limit of 3 the first page gives 1001, 1002 and 2001 and a next value; the second
    // gives 7 and no next. The bound of 10 ends the loop if next never became empty.
    do {
        const QJsonObject page =
            Json(Read("vera", "/api/cards?limit=3" + (next.isEmpty() ? "" : "&after=" + next)))
                .object();
        for (const QJsonValue card : page["cards"].toArray()) {
            paged << QString::number(card.toObject()["card"].toInteger());
        }
        next = page["next"].toString();
    } while (!next.isEmpty() && paged.size() < 10);
    EXPECT_EQ(paged, QStringList({"1001", "1002", "2001", "7"}));
    // after must be a value that the console gave out as next; anything it cannot read is refused
    // and not taken as the start of the list.
    EXPECT_EQ(Read("vera", "/api/cards?after=x").status, 400);
    EXPECT_EQ(Read("vera", "/api/cards?card=-3").status, 400);

    const QString viewer = QString::fromUtf8(Read("vera", "/cards").body);
    // The name of card 1001 is stored as markup; the page must show it as text.
    EXPECT_TRUE(viewer.contains("<td class=\"name\">&lt;img src=x onerror=alert(1)&gt;</td>"));
    EXPECT_FALSE(viewer.contains("class=\"change"));
    EXPECT_FALSE(viewer.contains("/audit"));
    EXPECT_FALSE(QString::fromUtf8(Read("vera", "/reader/10.0.0.5").body)
                     .contains("<button type=\"submit\">Upload"));
    // Hiding the link is not enough: asking for the import page directly is refused too.
    EXPECT_EQ(Read("vera", "/cards/import").status, 403);
    const QString operatorPage = QString::fromUtf8(Read("otto", "/cards").body);
    // One form to add, and two for each of the four cards: nine in all.
    EXPECT_EQ(operatorPage.count("<form class=\"change"), 1 + 4 * 2);  // add; rename, remove
    // Each of the nine forms has the token as a hidden field, so they work without the script that
    // sends it as a header.
    EXPECT_EQ(operatorPage.count("<input type=\"hidden\" name=\"csrf\" value=\"" +
                                 QString::fromLatin1(SignIn("otto").token) + "\">"),
              1 + 4 * 2);
    EXPECT_TRUE(operatorPage.contains("<script src=\"/assets/cards.js\" defer></script>"));
    EXPECT_EQ(Read("otto", "/cards/import").status, 200);
    // Asked for without a cookie: the script is served to a browser that is not signed in.
    EXPECT_EQ(Ask(Get("/assets/cards.js")).status, 200);
}

TEST_P(ConsoleChanges, OperatorsReadTheirOwnAuditRowsAndAdminsEveryOne) {
    // One change by otto and two by ada, in this order, so both the filter by user and the order
    // of the rows can be seen.
    ASSERT_EQ(Send("otto", "DELETE", "/api/cards/1001").status, 200);
    ASSERT_EQ(Send("ada", "DELETE", "/api/cards/1002").status, 200);
    ASSERT_EQ(Send("ada", "DELETE", "/api/cards/2001").status, 200);
    const auto cards = [&](const QString& user, const QString& query) {
        QStringList seen;
        for (const QJsonValue row :
             Json(Read(user, "/api/audit?" + query)).object()["audit"].toArray()) {
            seen << row.toObject()["user"].toString() + ' ' +
                        QString::number(row.toObject()["card"].toInteger());
        }
        return seen;
    };
    EXPECT_EQ(cards("otto", ""), QStringList{"otto 1001"});
    // Asking for another user's rows is refused openly; an empty list would look as if ada had
    // changed nothing.
    EXPECT_EQ(Read("otto", "/api/audit?user=ada").status, 403);
    EXPECT_EQ(cards("otto", "user=otto"), QStringList{"otto 1001"});
    // Newest first, the reverse of the order in which the changes were made.
    EXPECT_EQ(cards("ada", ""), QStringList({"ada 2001", "ada 1002", "otto 1001"}));
    EXPECT_EQ(cards("ada", "user=otto"), QStringList{"otto 1001"});
    EXPECT_EQ(cards("ada", "since=2999-01-01"), QStringList{});
    const QJsonObject first = Json(Read("ada", "/api/audit?limit=2")).object();
    EXPECT_EQ(first["audit"].toArray().size(), 2);
    // The first page held ada's two rows; the next value leads on to the oldest one.
    EXPECT_EQ(cards("ada", "limit=2&after=" + first["next"].toString()), QStringList{"otto 1001"});
    EXPECT_EQ(Read("ada", "/api/audit?since=soon").status, 400);
    const QString page = QString::fromUtf8(Read("otto", "/audit").body);
    EXPECT_TRUE(page.contains("<td>otto</td><td>127.0.0.1</td><td>remove</td>"));
    EXPECT_FALSE(page.contains("<td>ada</td>"));
    EXPECT_EQ(Read("vera", "/audit").status, 403);
}

// A site that keeps no run history tells nothing of a run: its exit status and its summary
// line do.
TEST(UploadsWithoutHistory, TakeTheOutcomeFromTheRunsOwnLines) {
    // The false leaves out the tables of the run history.
    const ConsoleSite site(SiteEngine::SQLite, false);
    const auto db = site.OpenForChanges();
    SiteView view(*db, SiteView::Changing{});
    StandInChildren children;
    // The false here lets uploads run side by side although the site is SQLite, so both children
    // exist at once and each can be ended with its own text.
    Uploads uploads("cardloader", site.site_.DbPath(), false, children, view);
    const qlonglong served = uploads.Start("10.0.0.5:4370");
    const qlonglong refused = uploads.Start("10.0.0.6:4370");
    ASSERT_EQ(children.children.size(), 2u);
    children.children[0].ended(0,
                               "note: run history: not kept, the site database has no tables runs "
                               "and reader_visits (sitedb upgrade adds them)\ndone: 10.0.0.5: 2 "
                               "cards in 1 block\nrun: 1 readers, 1 done, 0 stopped, 2 cards\n");
    // A status other than 0 with a "stopped:" line; the reason keeps its brackets, and the prefix
    // with the reader is cut off.
    children.children[1].ended(4, "stopped: 10.0.0.6: no connection (connection refused)\nrun: 1 "
                                  "readers, 0 done, 1 stopped, 0 cards\n");
    const std::optional<UploadState> done = uploads.State(served);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, "done");
    EXPECT_EQ(done->message, "2 cards in 1 block");
    // With no history there is no run to point to.
    EXPECT_FALSE(done->runId);
    const std::optional<UploadState> stopped = uploads.State(refused);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, "stopped");
    EXPECT_EQ(stopped->message, "no connection (connection refused)");
}

// Runs each TEST_P above once per engine in kEngines, with the engine in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, ConsoleChanges, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace
}  // namespace siteconsole
