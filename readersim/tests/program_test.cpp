// The program itself, run as a process through the SimProcess helper that other suites use.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <sys/resource.h>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "cardlink/commands.h"
#include "cardlink/frame.h"
#include "cardlink/tests/closed_port.h"
#include "readersim/testing/sim_process.h"

using readersim::testing::SimProcess;

namespace {

// A peer that waits without an event loop: the simulator is another process here.
class Peer {
  public:
    // Blocks for up to five seconds and reports whether the connection was made, so a refused port
    // fails the calling test instead of hanging it.
    bool Connect(quint16 port) {
        socket_.connectToHost(QHostAddress::LocalHost, port);
        return socket_.waitForConnected(5000);
    }
    // write only queues the bytes. With no event loop to send them later, waitForBytesWritten is
    // what pushes them out to the simulator.
    void Send(const cardlink::ByteString& bytes) {
        socket_.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qint64>(bytes.size()));
        socket_.waitForBytesWritten(5000);
    }
    // At least `count` bytes, or what came within `ms`.
    QByteArray Read(qsizetype count, int ms = 5000) {
        // One deadline covers the whole loop, so a frame that arrives in several pieces still gets
        // `ms` in total and not `ms` for each piece.
        const QDeadlineTimer deadline(ms);
        while (buffer_.size() < count && !deadline.hasExpired()) {
            // The remaining time can drop to 0 between the loop's check and this call. The floor
            // of 1 keeps the wait a short, positive one.
            socket_.waitForReadyRead(
                static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
            buffer_ += socket_.readAll();
        }
        // Returns fewer than `count` bytes if time ran out. Anything beyond `count` stays in
        // buffer_ for the next call, so two frames that arrive in one read can still be taken
        // apart: Read(9) and then Read(5) split 14 buffered bytes correctly.
        const QByteArray head = buffer_.left(count);
        buffer_.remove(0, head.size());
        return head;
    }

  private:
    QTcpSocket socket_;
    // Bytes received from the socket but not yet returned by Read.
    QByteArray buffer_;
};

// Lower-case digits without separators, the form in which the written state gives a request's
// frame.
QByteArray Hex(const cardlink::ByteString& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()))
        .toHex();
}

const cardlink::ByteString kLockFrame = cardlink::BuildShortFrame(cardlink::LockPayload(true));
// How many bytes the tests wait for after a lock or unlock frame. A shorter result from Read means
// that no complete acknowledgement came in time.
constexpr qsizetype kAckSize = 7;

// The result of a run that is expected to end by itself. Both output streams are collected whole
// after the wait, so they can be searched without regard to timing.
struct ProgramRun {
    // The program's own status, or -1 if it did not exit normally, for instance when a signal
    // killed it. No expected status is -1, so a crash cannot pass for a reported error.
    int exitCode;
    QString out;
    QString err;
};

// `fileLimit`: the soft and hard limit on open files the program starts with, when given.
ProgramRun RunProgram(const QStringList& args,
                      std::optional<std::pair<rlim_t, rlim_t>> fileLimit = std::nullopt) {
    QProcess process;
    if (fileLimit) {
        // The modifier runs in the child process, after the fork and before the program is loaded.
        // The limit therefore binds the simulator alone and the test process keeps its own. It has
        // to be installed before start().
        process.setChildProcessModifier([fileLimit] {
            const rlimit limit{fileLimit->first, fileLimit->second};
            setrlimit(RLIMIT_NOFILE, &limit);
        });
    }
    process.start(SimProcess::DefaultProgram(), args);
    // Blocks until the program ends, for at most 15 seconds, so the arguments must describe a run
    // that stops without help: an error, a printed text or an idle exit.
    process.waitForFinished(15000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

}  // namespace

TEST(Program, VersionIsTheSuitesOnOneLine) {
    const ProgramRun version = RunProgram({"--version"});
    ASSERT_EQ(version.exitCode, 0);
    // The \S* admits a suffix directly after the two numbers, such as a third number, but cannot
    // cross a line break. A second line of text after the version therefore fails the match.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^readersim \\d+\\.\\d+\\S*\n$"))
                    .match(version.out)
                    .hasMatch())
        << version.out.toStdString();
}

// The command is taken from the help text itself and then run, so the printed example cannot fall
// behind the options that the program accepts.
TEST(Program, HelpShowsAWorkingCommandForThreeReadersWith500Records) {
    const ProgramRun help = RunProgram({"--help"});
    ASSERT_EQ(help.exitCode, 0);
    QString example;
    for (const QString& line : help.out.split('\n')) {
        if (line.trimmed().startsWith(QLatin1String("readersim --readers 3 --records 500"))) {
            example = line.trimmed();
        }
    }
    // Without this stop an example missing from the help would leave an empty argument list, and
    // the simulator would be started with its defaults.
    ASSERT_FALSE(example.isEmpty()) << help.out.toStdString();

    // mid(1) drops the program's name, since Start takes arguments only. Skipping empty parts
    // keeps repeated spaces in the help's layout from becoming empty arguments.
    QStringList args = example.split(' ', Qt::SkipEmptyParts).mid(1);
    SimProcess sim;
    ASSERT_TRUE(sim.Start(args)) << sim.ErrorText().toStdString();
    // Fatal on a mismatch because the loop below indexes Ports() with 0 to 2.
    ASSERT_EQ(sim.Ports().size(), 3u);
    EXPECT_EQ(sim.Host(), QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    const QJsonArray readers = sim.State()["readers"].toArray();
    ASSERT_EQ(readers.size(), 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(readers[k]["logCount"].toInt(), 500);
        EXPECT_EQ(readers[k]["port"].toInt(), sim.Ports()[static_cast<std::size_t>(k)]);
    }
    EXPECT_TRUE(sim.StdOut().contains(QStringLiteral("reader 2 at 127.0.0.1:"))) << "the summary";
}

TEST(Program, WritesWhatItSawOnSigterm) {
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--records", "40"})) << sim.ErrorText().toStdString();
    // The port in the announcement must be the one the helper reports, and the announcement must
    // be the first thing printed.
    EXPECT_TRUE(
        sim.StdOut().startsWith(QStringLiteral("listening 127.0.0.1:%1\n").arg(sim.Ports()[0])));
    Peer peer;
    ASSERT_TRUE(peer.Connect(sim.Ports()[0]));
    peer.Send(kLockFrame);
    // Waiting for the acknowledgement proves that the reader has handled the lock before the run
    // is stopped. Stopping straight after Send could end the run with the request still unread.
    ASSERT_EQ(peer.Read(kAckSize).size(), kAckSize);
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();

    const QJsonObject reader = sim.ReaderState(0);
    EXPECT_EQ(reader["connectionsAccepted"].toInt(), 1);
    EXPECT_TRUE(reader["locked"].toBool());
    // Null tells a value that was never set from one set to zero: the only request sent here is
    // the lock, so neither options nor clock has been given.
    EXPECT_TRUE(reader["options"].isNull());
    EXPECT_TRUE(reader["clockSet"].isNull());
    EXPECT_EQ(reader["logCount"].toInt(), 40);
    // Mark and count agree only because nothing was cleared. Clearing lowers the count and leaves
    // the mark where it was.
    EXPECT_EQ(reader["logMark"].toInt(), 40);
    ASSERT_EQ(reader["log"].toArray().size(), 40);
    const QJsonObject record = reader["log"].toArray()[0].toObject();
    EXPECT_GT(record["card"].toInt(), 0);
    EXPECT_TRUE(record["time"].isString());
    const QJsonArray requests = reader["requests"].toArray();
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject lock = requests[0].toObject();
    EXPECT_EQ(lock["command"].toString(), QStringLiteral("lock"));
    // Connections are numbered from 1, while readers are numbered from 0.
    EXPECT_EQ(lock["connection"].toInt(), 1);
    EXPECT_EQ(lock["frame"].toString().toLatin1(), Hex(kLockFrame));
    // The payload is the frame without its envelope: of e6 07 00 00 01 10 27 c1 eb, the first two
    // and the last two bytes are left out.
    EXPECT_EQ(lock["payload"].toString(), QStringLiteral("0000011027"));
    EXPECT_EQ(lock["outcome"].toString(), QStringLiteral("answered"));
    EXPECT_TRUE(sim.StdOut().contains(QStringLiteral("requests: 1 (lock 1)")));
}

TEST(Program, IdleExitEndsTheRunAndWritesTheState) {
    SimProcess sim;
    // No peer connects and Stop is not called, so the idle time of 0.3 seconds is what has to end
    // the run.
    ASSERT_TRUE(sim.Start({"--idle-exit", "0.3", "--records", "2"}))
        << sim.ErrorText().toStdString();
    ASSERT_TRUE(sim.WaitForExit()) << sim.ErrorText().toStdString();
    EXPECT_EQ(sim.ReaderState(0)["logCount"].toInt(), 2);
}

TEST(Program, SnapshotWritesTheStateAndKeepsServing) {
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--readers", "2", "--fault", "1:silent"}))
        << sim.ErrorText().toStdString();
    Peer answering;
    Peer silent;
    ASSERT_TRUE(answering.Connect(sim.Ports()[0]));
    ASSERT_TRUE(silent.Connect(sim.Ports()[1]));
    answering.Send(kLockFrame);
    silent.Send(kLockFrame);
    EXPECT_EQ(answering.Read(kAckSize).size(), kAckSize);
    // The silent case always uses up its whole wait, which is why it gets 300 ms and not the
    // default 5 seconds.
    EXPECT_EQ(silent.Read(kAckSize, 300).size(), 0) << "the fault addressed reader 1 alone";

    ASSERT_TRUE(sim.Snapshot()) << sim.ErrorText().toStdString();
    EXPECT_TRUE(sim.Running());
    EXPECT_TRUE(sim.ReaderState(0)["locked"].toBool());
    // A request that gets no answer is still recorded, and its outcome tells it from one that was
    // answered.
    EXPECT_EQ(sim.ReaderState(1)["requests"].toArray()[0].toObject()["outcome"].toString(),
              QStringLiteral("ignored"));
    // The unlock is sent on the connection opened before the snapshot, so its answer shows that
    // existing connections survive. The state read after Stop must then differ from the
    // snapshot's, which still had the reader locked.
    answering.Send(cardlink::BuildShortFrame(cardlink::LockPayload(false)));
    EXPECT_EQ(answering.Read(kAckSize).size(), kAckSize);
    ASSERT_TRUE(sim.Stop());
    EXPECT_FALSE(sim.ReaderState(0)["locked"].toBool());
}

TEST(Program, BasePortPutsReaderKOnPortPPlusK) {
    // Two free neighbouring ports, held for the simulator, which binds beside the holders.
    // They are looked for below the ports the system hands out on its own: a port it gave to a
    // bind has its odd neighbour taken by the suite's many outgoing connections as often as not.
    using testpeer::ClosedPort;
    std::unique_ptr<ClosedPort> first;
    std::unique_ptr<ClosedPort> second;
    // Seeding with the process id makes test processes that run side by side try different series
    // of ports.
    QRandomGenerator random(static_cast<quint32>(QCoreApplication::applicationPid()));
    for (int attempt = 0; attempt < 200 && !second; ++attempt) {
        // Gives a base from 20000 to 31999, so the upper port is at most 32000. Linux by default
        // hands out ports from 32768 on.
        const auto base = static_cast<std::uint16_t>(20000 + random.bounded(12000));
        try {
            first = std::make_unique<ClosedPort>(ClosedPort::Sharing::Shared, base);
            second = std::make_unique<ClosedPort>(ClosedPort::Sharing::Shared,
                                                  static_cast<std::uint16_t>(base + 1));
        } catch (const std::runtime_error&) {
            // If the upper port is taken, the lower one may already be held. Releasing it means
            // that a failed attempt leaves nothing bound, and `second` stays null so that the loop
            // goes on.
            first.reset();
        }
    }
    ASSERT_TRUE(second);
    const quint16 base = first->Port();
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--readers", "2", "--base-port", QString::number(base)}))
        << sim.ErrorText().toStdString();
    // Comparing whole vectors checks the order as well: reader 0 is on the base port and reader 1
    // on the next.
    EXPECT_EQ(sim.Ports(),
              (std::vector<std::uint16_t>{base, static_cast<std::uint16_t>(base + 1)}));
}

TEST(Program, MessagesFromTheCommandLine) {
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--message", "card6:123456", "--message", "status:R@0.05"}))
        << sim.ErrorText().toStdString();
    Peer peer;
    ASSERT_TRUE(peer.Connect(sim.Ports()[0]));
    // The five bytes 00 00 01 e2 40 are the card number, 0x1e240 = 123456. The dd after them makes
    // their sum zero modulo 256: 01 + e2 + 40 = 0x123, and 0x23 + 0xdd = 0x100.
    EXPECT_EQ(peer.Read(9).toHex(), QByteArray("e606000001e240ddeb")) << "once, on connecting";
    // 52 is the letter R. The card frame and the first status frame may arrive together; Read
    // keeps the surplus, so the fixed sizes still separate them.
    EXPECT_EQ(peer.Read(5).toHex(), QByteArray("e60252aeeb"));
    EXPECT_EQ(peer.Read(5).toHex(), QByteArray("e60252aeeb")) << "and again after the period";
}

TEST(Program, Sigusr2SendsTheSignalMessagesAndTheStateTellsWhenEachFrameWentOut) {
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--readers", "2", "--message", "card6:123456", "--message",
                           "status:R@usr2", "--message", "card6:654321@usr2"}))
        << sim.ErrorText().toStdString();
    const QByteArray onConnect("e606000001e240ddeb");
    // Both signal messages in command-line order: the status R, then card 0x9fbf1 = 654321.
    const QByteArray onSignal = QByteArray("e60252aeeb") + "e606000009fbf10beb";
    Peer peer;
    ASSERT_TRUE(peer.Connect(sim.Ports()[0]));
    EXPECT_EQ(peer.Read(9).toHex(), onConnect);
    EXPECT_EQ(peer.Read(1, 300).size(), 0) << "@usr2 messages wait for the signal";

    // Taken after the on-connect frame was read and before the first signal, so it is a lower
    // bound for the signal messages only.
    const QDateTime before = QDateTime::currentDateTime();
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(sim.SendSignalMessages()) << sim.ErrorText().toStdString();
        // 14 bytes are one status frame of 5 and one card frame of 9. Reading them before the next
        // signal keeps the rounds apart.
        EXPECT_EQ(peer.Read(14).toHex(), onSignal) << "in order, on every signal: " << round;
    }
    const QDateTime after = QDateTime::currentDateTime();
    EXPECT_EQ(sim.StdOut().count(QStringLiteral("signal messages sent by 1 reader\n")), 2)
        << "reader 1 has no connection to send on";

    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    EXPECT_TRUE(sim.ReaderState(1)["messages"].toArray().isEmpty());
    const QJsonArray sent = sim.ReaderState(0)["messages"].toArray();
    // One message on connecting and two for each of the two signals.
    ASSERT_EQ(sent.size(), 5);
    QByteArray frames;
    for (qsizetype i = 0; i < sent.size(); ++i) {
        const QJsonObject m = sent[i].toObject();
        frames += m["frame"].toString().toLatin1();
        EXPECT_EQ(m["connection"].toInt(), 1);
        // The first message went out on connecting, before `before` was taken, so the time bounds
        // do not apply to it.
        if (i == 0) continue;
        const QDateTime time = QDateTime::fromString(m["time"].toString(), Qt::ISODateWithMs);
        // The state's times are to the millisecond; ours are finer.
        EXPECT_GE(time, before.addMSecs(-1)) << i;
        EXPECT_LE(time, after) << i;
    }
    EXPECT_EQ(frames, onConnect + onSignal + onSignal);
}

TEST(Program, LogFromCsvGrowsWithAppend) {
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("log.csv"));
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The first row gives its time as a date and the second as the bare device time 0, so both
    // forms of the column are read.
    file.write("time,card,mode\n2024-05-17 13:45:30,123456,2\n0,99,1\n");
    file.close();

    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--log-csv", csv, "--append", "0.05"})) << sim.ErrorText().toStdString();
    const QDeadlineTimer deadline(10000);
    // The state is only as new as the last snapshot, so each round asks for another. The body runs
    // before the condition, which ensures that there is a state to look at. Four records are the
    // two from the file plus two appended ones.
    do {
        ASSERT_TRUE(sim.Snapshot()) << sim.ErrorText().toStdString();
    } while (sim.ReaderState(0)["logCount"].toInt() < 4 && !deadline.hasExpired());
    const QJsonArray log = sim.ReaderState(0)["log"].toArray();
    // At least four, not exactly: appending goes on while the snapshots are taken.
    ASSERT_GE(log.size(), 4);
    EXPECT_EQ(log[0].toObject()["card"].toInt(), 123456);
    EXPECT_EQ(log[0].toObject()["mode"].toInt(), 2);
    EXPECT_EQ(log[0].toObject()["time"].toString(), QStringLiteral("2024-05-17T13:45:30"));
    // File rows keep their order and come before the appended records, so index 2 is the first
    // appended one.
    EXPECT_EQ(log[1].toObject()["card"].toInt(), 99);
    EXPECT_TRUE(log[1].toObject()["time"].isNull()) << "device time 0 does not decode";
    EXPECT_TRUE(log[2].toObject()["time"].isString())
        << "appended records carry the reader's clock";
}

TEST(Program, MistakesEndWithAMessageAndAStatus) {
    // Holds a port chosen by the system for the whole test, so that the --base-port case finds it
    // in use.
    QTcpServer occupied;
    ASSERT_TRUE(occupied.listen(QHostAddress::LocalHost, 0));
    // In the table, status 2 goes with options that are refused as such, and status 1 with a file,
    // address or port that turns out to be unusable.
    struct Case {
        QStringList args;
        int status;
    };
    const Case cases[] = {
        {{"--readers", "0"}, 2},
        {{"--fault", "0:bogus"}, 2},
        {{"--fault", "3:silent"}, 2},
        {{"--no-such-option"}, 2},
        {{"--log-csv", "/nonexistent/log.csv"}, 1},
        {{"--bind", "not-an-address"}, 1},
        {{"--base-port", QString::number(occupied.serverPort())}, 1},
    };
    for (const Case& c : cases) {
        const ProgramRun run = RunProgram(c.args);
        EXPECT_EQ(run.exitCode, c.status) << c.args.join(' ').toStdString();
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("readersim: "))) << run.err.toStdString();
        // A failed run must not announce a port, because whoever starts the program may take that
        // line as the sign that it is ready.
        EXPECT_FALSE(run.out.contains(QStringLiteral("listening")))
            << c.args.join(' ').toStdString();
    }
}

TEST(Program, ManyReadersNeedTheOpenFileLimitRaisedOrSayWhyNot) {
    // Limits given to the program and what must follow from them: the exit status, how many
    // readers announce themselves, and whether the warning appears. The warning does not imply
    // failure, as the middle case ends with status 0.
    struct Case {
        rlim_t soft;
        rlim_t hard;
        int status;
        int listening;
        bool warned;
    };
    // 100 readers need about 232 files: a listening socket and a connection each, and a few.
    const Case cases[] = {
        {64, 4096, 0, 100, false},  // the soft limit is raised to the hard one
        {150, 150, 0, 100, true},   // every reader listens, not every one can be connected
        {64, 64, 1, 0, true},       // not even the listening sockets fit
    };
    for (const Case& c : cases) {
        // The idle exit ends the runs that do start, since nothing connects to them. RunProgram
        // would otherwise wait out its time limit.
        const ProgramRun run =
            RunProgram({"--readers", "100", "--idle-exit", "0.2"}, std::pair{c.soft, c.hard});
        const std::string where = "soft " + std::to_string(c.soft) + ", hard " +
                                  std::to_string(c.hard) + ": " + run.err.toStdString();
        EXPECT_EQ(run.exitCode, c.status) << where;
        // All or nothing: when the sockets do not fit, not even the readers that could have
        // listened are announced.
        EXPECT_EQ(run.out.count(QStringLiteral("listening ")), c.listening) << where;
        // The message must name the hard limit, the most the program can raise its soft limit to.
        EXPECT_EQ(
            run.err.contains(
                QStringLiteral("open-file limit of %1 is too low for 100 readers").arg(c.hard)),
            c.warned)
            << where;
    }
}
