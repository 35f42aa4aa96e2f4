#include "options.h"

#include <QDateTime>
#include <QRegularExpression>
#include <cmath>
#include <map>

#include "cardlink/datetime.h"
#include "shell/options.h"

namespace readersim {

namespace {

constexpr int kMaxReaders = 1000;
// Far more than the 2048 pages of 33 records that the page requests can reach.
constexpr long long kMaxRecords = 1'000'000;

// A value with an optional "K:" reader address in front.
struct Addressed {
    int reader = -1;  // -1: every reader
    QString value;
};

// Digits and a colon at the very start are the address: 1:stop-at-page=2 gives reader 1 and
// stop-at-page=2. Only the first colon is used up, so 0:card6:5 keeps card6:5 as its value, and
// status:R, which starts with a letter, is left whole.
Addressed SplitAddress(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^(\\d+):(.*)$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch()) return {-1, text};
    return {match.captured(1).toInt(), match.captured(2)};
}

// Holds what has to wait until the scan is over, because --readers may come last. perReader keeps
// the order of the command line, which decides between two values given for the same reader.
struct RawOptions {
    int readers = 1;
    std::uint32_t seed = 1;
    int logDays = 7;
    QDateTime logEnd;
    std::vector<std::pair<QString, Addressed>> perReader;  // option name, value
};

// Checks that put a message in the error text and return false, so that a caller can return their
// result directly. The error pointer may be null; the message is then dropped and the result is
// the same.
class Parser {
  public:
    explicit Parser(QString* error) : error_(error) {}

    bool Fail(const QString& text) {
        if (error_) *error_ = text;
        return false;
    }

    // Both bounds are included, and `out` is written only on success. The long long type lets one
    // function check the whole unsigned 32-bit range of --seed as well as the small counts.
    bool Int(const QString& option, const QString& text, long long low, long long high,
             long long& out) {
        bool ok = false;
        const long long value = text.toLongLong(&ok);
        if (!ok || value < low || value > high) {
            return Fail(QStringLiteral("%1: expected a whole number from %2 to %3, got '%4'")
                            .arg(option)
                            .arg(low)
                            .arg(high)
                            .arg(text));
        }
        out = value;
        return true;
    }

    // Converts to milliseconds, rounded to the nearest: 0.25 gives 250. On failure `outMs` keeps
    // its old value.
    bool Seconds(const QString& option, const QString& text, bool zeroAllowed, int& outMs) {
        bool ok = false;
        const double value = text.toDouble(&ok);
        // The text forms of infinity and NaN convert without an error, and NaN would pass the
        // comparisons, each being false for it; hence the separate test.
        if (!ok || !std::isfinite(value) || value < 0 || (!zeroAllowed && value == 0) ||
            value > 86400.0 * 365) {
            return Fail(QStringLiteral("%1: expected seconds, got '%2'").arg(option, text));
        }
        outMs = static_cast<int>(std::lround(value * 1000));
        // Where zero is refused, 0.0004 would still round to 0; it becomes 1 ms, so the caller
        // never receives the value it ruled out.
        if (!zeroAllowed && outMs == 0) outMs = 1;
        return true;
    }

  private:
    QString* error_;
};

// Options that may carry a reader address and are applied by ApplyToReader. A name added here
// needs a branch there as well, or its value is accepted and ignored.
const QStringList kPerReaderOptions = {
    QStringLiteral("--records"), QStringLiteral("--invalid-share"), QStringLiteral("--log-csv"),
    QStringLiteral("--append"),  QStringLiteral("--fault"),         QStringLiteral("--message")};

// Options for the whole site. A name added here needs its own branch in ParseOptions; otherwise it
// ends in the last else and is collected as a per-reader option.
const QStringList kValueOptions = {QStringLiteral("--readers"),   QStringLiteral("--seed"),
                                   QStringLiteral("--bind"),      QStringLiteral("--base-port"),
                                   QStringLiteral("--state-out"), QStringLiteral("--idle-exit"),
                                   QStringLiteral("--log-days"),  QStringLiteral("--log-end")};

// Applies one value to one reader, and is called once for each reader the value is meant for. The
// text is parsed here, so a bad per-reader value is reported only after the whole command line has
// been scanned. Most options overwrite an earlier value, but messages add up.
bool ApplyToReader(Parser& p, ReaderConfig& reader, const QString& option, const QString& value) {
    long long n = 0;
    if (option == QLatin1String("--records")) {
        if (!p.Int(option, value, 0, kMaxRecords, n)) return false;
        reader.log.count = static_cast<std::size_t>(n);
        // Drops a file set earlier: after --log-csv a.csv --records 1:100, reader 1 has no file
        // left and the other readers keep theirs.
        reader.csvPath.clear();
    } else if (option == QLatin1String("--invalid-share")) {
        bool ok = false;
        const double share = value.toDouble(&ok);
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!ok || !(share >= 0 && share <= 1)) {
            return p.Fail(QStringLiteral("--invalid-share: expected 0 to 1, got '%1'").arg(value));
        }
        reader.log.invalidShare = share;
    } else if (option == QLatin1String("--log-csv")) {
        if (value.isEmpty()) return p.Fail(QStringLiteral("--log-csv: a file name is missing"));
        reader.csvPath = value;
    } else if (option == QLatin1String("--append")) {
        return p.Seconds(option, value, false, reader.appendEveryMs);
    } else if (option == QLatin1String("--fault")) {
        QString why;
        if (!ApplyFault(reader.faults, value, &why))
            return p.Fail(QStringLiteral("--fault: ") + why);
    } else if (option == QLatin1String("--message")) {
        // The last @ separates the timing, so the character itself may be one: status:@@5 is the
        // status character @ every 5 seconds. Without an @, the period and the signal flag keep
        // their defaults.
        const qsizetype at = value.lastIndexOf(QLatin1Char('@'));
        ScheduledMessage message;
        if (at >= 0 && value.mid(at + 1) == QLatin1String("usr2")) {
            message.onSignal = true;
        } else if (at >= 0 && !p.Seconds(option, value.mid(at + 1), false, message.periodMs)) {
            return false;
        }
        QString why;
        const auto spec = ParseMessageSpec(at >= 0 ? value.left(at) : value, &why);
        if (!spec) return p.Fail(QStringLiteral("--message: ") + why);
        message.spec = *spec;
        // A message for every reader and one addressed to this reader both stay; here the
        // addressed one does not override.
        reader.messages.push_back(message);
    }
    return true;
}

// Reader k's seed: different readers get different logs from one --seed.
std::uint32_t ReaderSeed(std::uint32_t seed, int reader) {
    // Seed 1 gives 65537, 65538 and so on, and seed 2 starts at 131074, well beyond the last of
    // 1000 readers of seed 1. The arithmetic is unsigned, so large seeds wrap around modulo 2^32.
    return seed * 65537u + static_cast<std::uint32_t>(reader);
}

}  // namespace

std::optional<ParsedOptions> ParseOptions(const QStringList& arguments, QString* error) {
    Parser p(error);
    ParsedOptions parsed;
    SimConfig& config = parsed.config;
    RawOptions raw;
    shell::OptionScanner options(arguments);
    while (options.Next()) {
        const QString option = options.Name();
        if (option == QLatin1String("--help") || options.Argument() == QLatin1String("-h")) {
            parsed.help = true;
            return parsed;
        }
        if (options.Argument() == QLatin1String("--version")) {
            parsed.version = true;
            return parsed;
        }
        const bool known = kValueOptions.contains(option) || kPerReaderOptions.contains(option);
        if (!known) {
            p.Fail(QStringLiteral("unknown option '%1'").arg(options.Argument()));
            return std::nullopt;
        }
        const std::optional<QString> given = options.TakeValue();
        if (!given) {
            p.Fail(QStringLiteral("%1 needs a value").arg(option));
            return std::nullopt;
        }
        const QString& value = *given;
        long long n = 0;
        bool ok = true;
        if (option == QLatin1String("--readers")) {
            ok = p.Int(option, value, 1, kMaxReaders, n);
            raw.readers = static_cast<int>(n);
        } else if (option == QLatin1String("--seed")) {
            ok = p.Int(option, value, 0, UINT32_MAX, n);
            raw.seed = static_cast<std::uint32_t>(n);
        } else if (option == QLatin1String("--bind")) {
            config.bind = value;
        } else if (option == QLatin1String("--base-port")) {
            ok = p.Int(option, value, 0, 65535, n);
            config.basePort = static_cast<int>(n);
        } else if (option == QLatin1String("--state-out")) {
            config.stateOut = value;
        } else if (option == QLatin1String("--idle-exit")) {
            ok = p.Seconds(option, value, true, config.idleExitMs);
        } else if (option == QLatin1String("--log-days")) {
            ok = p.Int(option, value, 1, 3650, n);
            raw.logDays = static_cast<int>(n);
        } else if (option == QLatin1String("--log-end")) {
            raw.logEnd = QDateTime::fromString(value, Qt::ISODate);
            if (!raw.logEnd.isValid()) {
                raw.logEnd = QDateTime::fromString(value, cardlink::kRecTimeFormat);
            }
            if (!raw.logEnd.isValid())
                ok = p.Fail(QStringLiteral("--log-end: bad time '%1'").arg(value));
        } else {
            raw.perReader.emplace_back(option, SplitAddress(value));
        }
        if (!ok) return std::nullopt;
    }

    if (config.basePort != 0 && config.basePort + raw.readers - 1 > 65535) {
        p.Fail(QStringLiteral("--base-port: ports %1 to %2 do not all exist")
                   .arg(config.basePort)
                   .arg(config.basePort + raw.readers - 1));
        return std::nullopt;
    }
    config.readers.assign(static_cast<std::size_t>(raw.readers), ReaderConfig{});
    for (int k = 0; k < raw.readers; ++k) {
        ReaderConfig& reader = config.readers[static_cast<std::size_t>(k)];
        reader.seed = ReaderSeed(raw.seed, k);
        reader.log.seed = reader.seed;
        reader.log.days = raw.logDays;
        reader.log.end = raw.logEnd;
    }
    for (const auto& [option, addressed] : raw.perReader) {
        if (addressed.reader >= raw.readers) {
            p.Fail(QStringLiteral("%1 %2:%3: there is no reader %2 (readers count from 0)")
                       .arg(option)
                       .arg(addressed.reader)
                       .arg(addressed.value));
            return std::nullopt;
        }
    }
    // Values for every reader first, so that a value for one reader overrides them.
    for (const bool addressedPass : {false, true}) {
        for (const auto& [option, addressed] : raw.perReader) {
            if ((addressed.reader >= 0) != addressedPass) continue;
            for (int k = 0; k < raw.readers; ++k) {
                if (addressedPass && k != addressed.reader) continue;
                if (!ApplyToReader(p, config.readers[static_cast<std::size_t>(k)], option,
                                   addressed.value)) {
                    return std::nullopt;
                }
            }
        }
    }
    return parsed;
}

QString HelpText() {
    return QStringLiteral(R"(Usage: readersim [OPTION]...
Plays one or more network card readers, each on its own TCP port, for tests, demos and trying
the programs before touching real hardware. As soon as a reader listens it prints one line
"listening ADDR:PORT" on stdout, in reader order. On SIGINT or SIGTERM, or after --idle-exit, it
writes its whole state as JSON to --state-out and prints a summary; SIGUSR1 writes the state file
without stopping and prints "state saved"; SIGUSR2 has every connected reader send its @usr2
messages and prints "signal messages sent by N readers" ("1 reader").

Readers count from 0: reader K listens on --base-port + K. --help prints this text,
--version the version.

Readers and network:
  --readers N           number of readers (default 1)
  --bind ADDR           IP address to listen on (default 127.0.0.1)
  --base-port P         reader K listens on P + K; 0 picks free ports (default 0)
  --state-out FILE      write the state as JSON to FILE on exit
  --idle-exit SECONDS   exit after SECONDS in which no reader had a connection

Event logs (each option may be given as K:VALUE for reader K alone):
  --records N           N generated records per reader (default 0)
  --seed S              the same seed gives the same logs; reader K's log comes from S and K
                        (default 1)
  --log-days D          generated records are spread over the D days before --log-end (7)
  --log-end TIME        newest generated record time, yyyy-MM-ddTHH:mm:ss (default: now)
  --invalid-share F     share 0..1 of generated records whose device time does not decode
  --log-csv FILE        records from FILE instead: lines time,card,mode. time is
                        yyyy-MM-dd HH:mm:ss local, or an integer raw device time (0x.. hex);
                        mode 1, 2 or 0; lines starting with # and a "time" header are skipped
  --append SECONDS      store one new record every SECONDS while running, stamped with the
                        reader's clock

A reader's log mark is the sequence number of its next record (16 bits). Clearing up to a mark
removes the records stored before the mark was read and keeps any stored since. The record
count in a capacity reply is capped at 65535.

Messages of the reader's own (K:SPEC[@SECONDS|@usr2]; without @, once on every new
connection; @usr2, on the current connection each time the simulator gets SIGUSR2):
  --message status:X               status frame with character X: P, p, R, C, 0, 1, 2, B, G ...
  --message card6:CARD             6-byte card code
  --message card11:CARD[:MODE][:offline]   11-byte card code stamped with the reader's clock
  --message card13:CARD[:MODE][:offline]   13-byte card code (MODE 0..127, default 1)

Faults (--fault [K:]NAME[=VALUE], repeatable). Requests count from 1 over the reader's life,
across connections; heartbeats are not counted.
  silent                never answer (requests are recorded, not carried out)
  stop-after=N          answer requests 1..N, then nothing more
  stop-at-page=P        stop answering at the first request for page P or later
  stop-at-block=B       stop answering at the first card block B or later
  delay=MS              send every reply MS milliseconds late
  drop-every=K          carry out requests K, 2K, ... but leave them unanswered
  byte-by-byte[=MS]     send replies one byte per write, MS apart (default 1)
  noise[=N]             N noise bytes, never 0xE6, ahead of every reply (default 8)
  bad-checksum[=K]      replies K, 2K, ... carry a wrong check byte (default every reply)
  close-mid-reply=N     send half of request N's reply, then close the connection
  capacity-change[=mark|count|both]
                        the 2nd, 4th, ... capacity reading is one higher (default both)
  stream                send noise without pause while connected
  refuse=MS             refuse connections for MS milliseconds after start
  restart-after=N[,MS]  after request N: close the connection and refuse connections for MS
                        milliseconds (default 1000), like a reader that restarts
  restart-every=SECONDS[,MS]
                        SECONDS after each connection is accepted: close it and refuse
                        connections for MS milliseconds (default 1000), over and over
  stray=N               a well-formed acknowledgement that answers nothing asked goes out
                        just ahead of request N's reply, as a late reply would
  append-at=N           store one new record just before request N is carried out, as a
                        card read during a download would be

Examples:
  # three readers with 500 records each on free ports, state to state.json
  readersim --readers 3 --records 500 --state-out state.json

  # two readers on ports 7000 and 7001; reader 1 goes quiet at page 2
  readersim --readers 2 --base-port 7000 --records 200 --fault 1:stop-at-page=2

  # a live site: a card code every 5 s and a new record every 10 s; quit 60 s after the
  # last connection ends
  readersim --message card11:123456@5 --append 10 --idle-exit 60

  # a power-up report and a card read from every one of 1000 readers at once, on kill -USR2
  readersim --readers 1000 --message status:R@usr2 --message card11:123456@usr2

  # a log from a file, 10 % of generated times broken on reader 0 of two
  readersim --readers 2 --log-csv 1:records.csv --records 100 --invalid-share 0:0.1
)");
}

}  // namespace readersim
