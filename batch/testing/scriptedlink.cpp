#include "scriptedlink.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "cardlink/devicetime.h"
#include "cardlink/porttext.h"
#include "cardlink/tcpclient.h"
#include "site/siteengine.h"

namespace batch::testing {

namespace {

// A task that waits this long (real time) with nothing posted, no deadline and no event from
// another thread waits for something that never comes.
constexpr int kStuckMs = 30000;

std::chrono::milliseconds Ms(int ms) {
    return std::chrono::milliseconds(ms);
}

}  // namespace

// --- FakeLoop

FakeLoop::FakeLoop() : start_(cardlink::LinkClock::now()), now_(start_) {}

long long FakeLoop::Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
}

void FakeLoop::Turn(const std::function<bool()>& done) {
    // Wakes the wait for another thread's events now and then, so that a stuck task is noticed.
    QTimer wake;
    wake.start(50);
    QElapsedTimer idle;
    idle.start();
    while (!done()) {
        if (RunPosted()) {
            idle.restart();
            continue;
        }
        QCoreApplication::sendPostedEvents();
        if (RunPosted() || done()) {
            idle.restart();
            continue;
        }
        if (MoveClockOn()) {
            idle.restart();
            continue;
        }
        // Only another thread (the site database's) can move the work on now.
        if (idle.elapsed() > kStuckMs) {
            ADD_FAILURE() << "the work waits for something that never comes";
            throw std::runtime_error("stuck");
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

bool FakeLoop::RunPosted() {
    if (posted_.empty()) return false;
    std::function<void()> callback = std::move(posted_.front());
    posted_.pop_front();
    callback();
    return true;
}

bool FakeLoop::MoveClockOn() {
    std::optional<cardlink::LinkTime> earliest;
    for (const ScriptedLink* link : links_) {
        const std::optional<cardlink::LinkTime> due = link->NextDue();
        if (due && (!earliest || *due < *earliest)) earliest = due;
    }
    if (!earliest) return false;
    now_ = std::max(now_, *earliest);
    // A link may go while another is told its time: copy the list first.
    const std::vector<ScriptedLink*> links = links_;
    for (ScriptedLink* link : links) {
        if (std::find(links_.begin(), links_.end(), link) == links_.end()) continue;
        const std::optional<cardlink::LinkTime> due = link->NextDue();
        if (due && *due <= now_) link->OnTime();
    }
    return true;
}

// --- ScriptedReader

ScriptedReader::ScriptedReader() = default;

void ScriptedReader::AddRecords(int count) {
    for (int k = 0; k < count; ++k) {
        cardlink::CalendarTime time{2024, 5, 17, 8 + k / 60, k % 60, 0, 0};
        device_.Log().Append(0, static_cast<std::uint32_t>(100000 + k),
                             cardlink::EncodeDeviceTime(time));
    }
}

void ScriptedReader::Script(std::set<int> silent, std::set<int> closing) {
    plan = [silent = std::move(silent), closing = std::move(closing)](const readersim::Request&,
                                                                      int number) {
        Serve serve;
        serve.close = closing.count(number) != 0;
        serve.answer = !silent.count(number) && !serve.close;
        return serve;
    };
}

void ScriptedReader::StopAt(ReaderJob*& job, readersim::RequestKind kind, int occurrence,
                            bool answered) {
    auto seen = std::make_shared<int>(0);
    auto stopped = std::make_shared<int>(0);
    onRequest = [&job, kind, occurrence, seen, stopped](const readersim::Request& request,
                                                        int number) {
        if (request.kind != kind || ++*seen != occurrence) return;
        *stopped = number;
        job->Abort();
    };
    plan = [answered, stopped](const readersim::Request&, int number) {
        Serve serve;
        serve.answer = answered || number != *stopped;
        return serve;
    };
}

QStringList ScriptedReader::Heard() const {
    QStringList lines;
    for (const HeardRequest& heard : heard_) {
        lines << (connects_ > 1 ? heard.name + QStringLiteral("@%1").arg(heard.connection)
                                : heard.name);
    }
    return lines;
}

// --- SiteFileOnThread

SiteFileOnThread::SiteFileOnThread(std::function<void(site::SiteDatabase&)> fill) {
    if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
    const QString path = dir_.filePath(QStringLiteral("logs.mdb"));
    site_ = std::make_unique<shell::Threaded<site::SiteDatabase>>(
        QStringLiteral("site database"), &back_, [path, &fill] {
            auto db = site::SiteDatabase::CreateFile(path);
            for (const QString& sql : db->Engine().NewSiteSql()) db->Execute(sql);
            if (fill) fill(*db);
            return db;
        });
}

site::SiteDatabase& SiteFileOnThread::Database() {
    return *site_->Call([](site::SiteDatabase& db) { return &db; });
}

QString SummaryLine(const JobOutcome& outcome) {
    return QString::fromLatin1(SummaryWord(outcome)) + QStringLiteral(": ") + SummaryText(outcome);
}

// --- ScriptedLink

ScriptedLink::ScriptedLink(FakeLoop& loop, ScriptedReader& reader,
                           const cardlink::LinkCore::Settings& core)
    : loop_(loop), reader_(reader), core_(core) {
    loop_.links_.push_back(this);
}

ScriptedLink::~ScriptedLink() {
    *alive_ = false;
    std::erase(loop_.links_, this);
}

void ScriptedLink::Connect(const QString& /*host*/, const QString& port, ConnectDone done) {
    cardlink::ResolvePort(port.toStdString());
    Close();
    const int number = ++reader_.connects_;
    state_ = State::Connecting;
    connectDone_ = std::move(done);
    if (reader_.unansweredConnects.count(number)) {
        connectBy_ = loop_.Now() + Ms(cardlink::TcpClient::kConnectTimeoutMs);
        return;
    }
    const bool refused = reader_.refusedConnects.count(number) != 0;
    std::weak_ptr<bool> alive = alive_;
    loop_.Post([this, alive, number, refused] {
        if (alive.expired() || state_ != State::Connecting || reader_.connects_ != number) return;
        if (refused) return FinishConnect(false, QStringLiteral("connection refused"));
        state_ = State::Up;
        readerInput_.Reset();
        core_.Connected(loop_.Now());
        FinishConnect(true, {});
    });
}

void ScriptedLink::CancelConnect() {
    if (state_ != State::Connecting) return;
    FinishConnect(false, QStringLiteral("given up"));
}

void ScriptedLink::FinishConnect(bool connected, const QString& failure) {
    if (!connected) state_ = State::Closed;
    failure_ = failure;
    connectBy_.reset();
    if (ConnectDone done = std::move(connectDone_)) done(connected);
}

void ScriptedLink::Close() {
    state_ = State::Closed;
    connectDone_ = nullptr;
    connectBy_.reset();
    awaiting_ = nullptr;
    endWaitBy_.reset();
    deliveries_.clear();
}

void ScriptedLink::Send(const cardlink::LinkRequest& request) {
    if (!Connected()) {
        core_.ForgetStatusAnswer();
        return;
    }
    core_.Send(request, loop_.Now());
    Pump();
}

void ScriptedLink::AwaitReply(ReplyDone done) {
    awaiting_ = std::move(done);
    endWaitBy_.reset();
    Pump();
}

void ScriptedLink::EndWaitBy(cardlink::LinkTime at) {
    if (!awaiting_) return;
    if (endWaitBy_ && *endWaitBy_ <= at) return;
    endWaitBy_ = at;
}

bool ScriptedLink::Listening() const {
    return core_.PktMode() || core_.RequestsWaiting() || static_cast<bool>(awaiting_);
}

std::optional<cardlink::LinkTime> ScriptedLink::NextDue() const {
    if (state_ == State::Connecting) return connectBy_;
    std::optional<cardlink::LinkTime> due;
    const auto consider = [&due](std::optional<cardlink::LinkTime> at) {
        if (at && (!due || *at < *due)) due = at;
    };
    if (awaiting_) consider(endWaitBy_);
    if (Connected() && Listening()) {
        consider(core_.NextDeadline());
        // What the reader sent while nobody read waits in the socket until the link reads.
        for (const Delivery& delivery : deliveries_) consider(delivery.at);
    }
    return due;
}

void ScriptedLink::OnTime() {
    const cardlink::LinkTime now = loop_.Now();
    if (state_ == State::Connecting) {
        if (connectBy_ && now >= *connectBy_) {
            FinishConnect(false, QStringLiteral("no answer in 20 s"));
        }
        return;
    }
    if (!Connected()) return;
    if (awaiting_ && endWaitBy_ && now >= *endWaitBy_) {
        FinishWait(cardlink::Reply::TimedOut());
        return;
    }
    if (!Listening()) return;
    while (state_ == State::Up && !deliveries_.empty()) {
        auto next =
            std::min_element(deliveries_.begin(), deliveries_.end(),
                             [](const Delivery& a, const Delivery& b) { return a.at < b.at; });
        if (next->at > now) break;
        const Delivery delivery = *next;
        deliveries_.erase(next);
        if (!delivery.bytes.empty()) {
            core_.Receive(delivery.bytes.data(), delivery.bytes.size(), now);
        }
        if (delivery.closeAfter) {
            // A reply awaited now ends at its time-out, as a lost connection.
            state_ = State::PeerGone;
            deliveries_.clear();
        }
    }
    core_.Tick(now);
    Pump();
}

void ScriptedLink::Pump() {
    if (core_.HasOutput()) {
        const cardlink::ByteString bytes = core_.TakeOutput();
        if (state_ == State::Up) {
            const std::uint8_t* next = bytes.data();
            std::size_t left = bytes.size();
            while (left > 0) {
                const auto fed = readerInput_.Feed(next, left, true);
                next += fed.consumed;
                left -= fed.consumed;
                if (fed.completed) {
                    Serve(readersim::DecodeRequest(readerInput_.Buffer(), readerInput_.Length()));
                }
            }
        }
    }
    core_.TakeEvents();
    // A reply taken while a request still waits for quiet belongs to an earlier exchange.
    if (core_.RequestsWaiting()) return;
    std::optional<cardlink::Reply> reply = core_.TakeReply();
    if (!reply || !awaiting_) return;
    if (reply->GetKind() == cardlink::Reply::Kind::TimedOut && state_ == State::PeerGone) {
        reply = cardlink::Reply::ConnectionLost();
    }
    FinishWait(std::move(*reply));
}

void ScriptedLink::Serve(const readersim::Request& request) {
    const int number = ++reader_.requests_;
    reader_.heard_.push_back(
        {reader_.connects_, QString::fromLatin1(readersim::RequestName(request.kind))});
    if (reader_.onRequest) reader_.onRequest(request, number);
    const batch::testing::Serve serve =
        reader_.plan ? reader_.plan(request, number) : batch::testing::Serve{};
    const cardlink::LinkTime at = loop_.Now() + Ms(serve.delayMs);
    if (serve.answer) {
        // The stray frame and the reply arrive in one read.
        cardlink::ByteString bytes = serve.strayFirst.value_or(cardlink::ByteString{});
        const cardlink::ByteString reply = reader_.device_.Handle(request);
        bytes.insert(bytes.end(), reply.begin(), reply.end());
        if (!bytes.empty() || serve.close)
            deliveries_.push_back({at, std::move(bytes), serve.close});
    } else if (serve.close) {
        deliveries_.push_back({at, {}, true});
    }
}

void ScriptedLink::FinishWait(cardlink::Reply reply) {
    ReplyDone done = std::move(awaiting_);
    awaiting_ = nullptr;
    endWaitBy_.reset();
    if (!done) return;
    std::weak_ptr<bool> alive = alive_;
    loop_.Post([alive, done = std::move(done), reply = std::move(reply)]() mutable {
        if (!alive.expired()) done(std::move(reply));
    });
}

}  // namespace batch::testing
