#pragma once

#include <QString>
#include <QStringList>
#include <map>
#include <set>
#include <vector>

namespace site {

class SiteDatabase;

// The key under which runs and watches claim a reader: its host in lower case and its port's
// number, so that "80" and "http" are one reader. A port text that does not convert is kept
// as it is.
QString ClaimKey(const QString& host, const QString& port);

// Where several runs, on any hosts, share one site: which run talks to which reader. A run
// claims a reader before it connects and releases the claim when the reader is done. A claim
// is a lease kept in the database with short statements (no transaction stays open while a
// reader is served) and renewed while the run goes on; a run that dies or is cut off from the
// server renews nothing, and its claims run out after kLeaseSeconds, so that a later run
// serves those readers. Each claim names its process (processmark.h): that of a run of this
// host that is gone, killed with -9 say, is free at once. Time is the server's. Every call
// runs on the database's thread.
class ReaderClaims {
  public:
    static constexpr int kLeaseSeconds = 40;
    // A run renews its claims this often; one that cannot stops its readers well within the
    // lease, so that no two runs ever talk to one reader.
    static constexpr int kRenewIntervalMs = 10000;
    // How long a run whose session was lost goes on trying to give up its claims at its end.
    static constexpr int kReleaseRetryMs = 15000;

    enum class Outcome {
        Taken,
        HeldElsewhere,    // another run's claim has not run out
        ServedElsewhere,  // another run of this program served it since this run began
    };

    // Makes the claim tables when they are missing. `program` names the program for "served
    // since", `holder` this run, unique among all runs. `holdsSite`: this run holds the whole
    // site (the run lock of a file), so any other run's claim was left by a run that died and
    // is taken over at once. Raises DatabaseError.
    ReaderClaims(SiteDatabase& db, QString program, QString holder, bool holdsSite = false);
    ~ReaderClaims();
    ReaderClaims(const ReaderClaims&) = delete;
    ReaderClaims& operator=(const ReaderClaims&) = delete;

    // `reader` is the reader's key (host and port number). Raises DatabaseError.
    Outcome Claim(const QString& reader);
    // Whether a live watch (readerwatch) has let go of the reader, or none holds it (a watch
    // of this host that is gone holds nothing); a run claims the reader first and connects
    // once this holds. Raises DatabaseError.
    bool WatchLetGo(const QString& reader);
    // Claim and Release run their statements within the caller's transaction where one is
    // open (the claims of several readers in one commit on a site file).
    //
    // Gives the reader up; `served` records that this run served it. A failure is not raised:
    // the claim is given up once more, on a session of its own, when this object goes, and
    // failing that the lease runs out by itself.
    void Release(const QString& reader, bool served);
    // Extends the lease of every claim held. Raises DatabaseError when the server cannot be
    // reached or a claim was lost meanwhile.
    void Renew();

    // "logharvest on HOST, pid N, R": a holder text unique for this process.
    static QString DescribeHolder(const QString& program);

  private:
    // The claim's statement; the rows it took (none where another holds the reader).
    int TryClaim(const QString& reader);
    // In a transaction of its own, or in the caller's where one is open. Raises DatabaseError.
    static void ReleaseOn(SiteDatabase& db, const QString& reader, const QString& program,
                          const QString& holder, bool served);
    static void ReleaseStatements(SiteDatabase& db, const QString& reader, const QString& program,
                                  const QString& holder, bool served);
    void ReleaseUnreleased();

    SiteDatabase& db_;
    QString program_;
    QString holder_;
    bool holdsSite_ = false;
    // Whether the tables name the process of each claim and watch (a table made before they
    // did has its rows wait for their lease).
    bool claimsNameTheirProcess_ = false;
    bool watchesNameTheirProcess_ = false;
    double runStart_ = 0;
    std::set<QString> held_;
    // Claims whose release failed, with whether the reader was served.
    std::map<QString, bool> unreleased_;
};

// A row of reader_watch as a watch reads it.
struct WatchedReader {
    QString reader;     // the reader's key (host and port number)
    QString watcher;    // the watch whose row it is
    QString state;      // one of WatchBook's states
    bool live = false;  // its lease has not run out
};

// What the watches of a site hold and know, read at one moment.
struct WatchShare {
    std::vector<WatchedReader> rows;
    // The watches whose lease runs, by name.
    std::set<QString> liveWatches;
    // The watches that could not reach each reader, live or not, within the last
    // WatchBook::kForgetUnreachableSeconds.
    std::map<QString, std::set<QString>> unreachable;
};

// A watch's side of sharing the readers: with runs, and with the other watches of the site.
//
// Runs: the watch holds a connection to each of its readers until a run claims it, lets go,
// and takes the reader back once the run's claim is gone.
//
// Watches: each watch keeps a row in live_watches while it runs, and a row in reader_watch for
// each reader it holds; a row is taken only when no live watch holds it (none there, its lease
// run out, or offered), in one statement, so two watches never hold one reader. A watch with
// more readers than its share offers some, and one that cannot reach a reader offers it too,
// marked so that the watches that could not reach it are known. Rows and the watch's own row
// carry a lease, so that a watch that died holds up no run and no other watch for longer; one
// of this host that is gone, as its process tells (processmark.h), holds up nothing: its
// lease ends when a watch of this host starts or renews its own. Every call runs on the
// database's thread.
class WatchBook {
  public:
    // The states of a row.
    static inline const QString kWatching = QStringLiteral("watching");
    static inline const QString kLent = QStringLiteral("released");  // let go for a run
    static inline const QString kOffered = QStringLiteral("offered");
    static inline const QString kUnreachable = QStringLiteral("unreachable");
    // How long a mark of a reader that a watch could not reach counts.
    static constexpr int kForgetUnreachableSeconds = 600;

    // Makes the tables when they are missing. `watcher` names this watch, unique among all;
    // `leaseSeconds` is how long its rows hold without a renewal. Raises DatabaseError.
    WatchBook(SiteDatabase& db, QString watcher, double leaseSeconds = ReaderClaims::kLeaseSeconds);
    // Gives up the watch's rows and its marks.
    ~WatchBook();
    WatchBook(const WatchBook&) = delete;
    WatchBook& operator=(const WatchBook&) = delete;

    const QString& Watcher() const { return watcher_; }

    // The readers (keys: host and port number) that runs hold now; the claims of a run of this
    // host that is gone are given up. Raises DatabaseError.
    std::set<QString> HeldByRuns();
    // What every watch holds. Raises DatabaseError.
    WatchShare Read();
    // Records that the watch holds `reader`, when no run's claim holds it and no other live
    // watch does (or one offers it): false otherwise, and the watch must stay away. Raises
    // DatabaseError.
    bool Take(const QString& reader);
    // Records that the watch has let go of `reader` for a run. Raises DatabaseError.
    void LetGo(const QString& reader);
    // Offers `reader` to the other watches for `seconds`, after which any watch takes it: as
    // kOffered (this watch holds more than its share) or kUnreachable (it could not reach it,
    // which is marked as well). Raises DatabaseError.
    void Offer(const QString& reader, const QString& state, double seconds);
    // Marks `reader` as one this watch could not reach. Raises DatabaseError.
    void MarkUnreachable(const QString& reader);
    // The watch has reached `reader` again: its mark goes. Raises DatabaseError.
    void Reached(const QString& reader);
    // Extends the lease of the watch and of each of its rows; gives the readers whose rows it
    // still holds (one another watch took after its lease ran out is not). Raises
    // DatabaseError.
    std::set<QString> Renew();

    // "readerwatch on HOST, pid N", as a holder text names its watch.
    static QString Describe(const QString& watcher);

  private:
    void Join();
    // Ends the leases of the watches of this host that are gone, and of their rows.
    void EndLeasesOfTheGone();

    SiteDatabase& db_;
    QString watcher_;
    double leaseSeconds_;
    bool claimsNameTheirProcess_ = false;
    bool watchesNameTheirProcess_ = false;
};

}  // namespace site
