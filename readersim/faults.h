#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "request.h"

namespace readersim {

// The ways one reader can be told to misbehave. Requests are counted from 1 over the reader's
// whole life, across connections; heartbeats are not counted, so the idle link's heartbeats do
// not shift the counts a test relies on.
struct FaultSet {
    enum class CapacityChange { None, Mark, Count, Both };

    bool silent = false;                       // silent: never answers, carries nothing out
    std::optional<int> stopAfter;              // stop-after=N: answers requests 1..N, then stops
    std::optional<std::uint16_t> stopAtPage;   // stop-at-page=P: stops at a page request >= P
    std::optional<std::uint16_t> stopAtBlock;  // stop-at-block=B: the same for card blocks
    int delayMs = 0;                           // delay=MS: every frame goes out MS late
    int dropEvery = 0;                         // drop-every=K: requests K, 2K, ... are carried out
                                               // but get no reply
    std::optional<int> byteGapMs;              // byte-by-byte[=MS]: one byte per write, MS apart
    int noiseBytes = 0;                        // noise[=N]: N bytes of noise ahead of every reply
    int badChecksumEvery = 0;                  // bad-checksum[=K]: replies K, 2K, ... have a wrong
                                               // check byte
    int closeMidReply = 0;                     // close-mid-reply=N: request N's reply is cut in
                                               // half and the connection closed
    CapacityChange capacityChange =
        CapacityChange::None;  // capacity-change[=mark|count|both]:
                               // the 2nd, 4th, ... capacity reading is one higher
    bool stream = false;       // stream: sends noise without pause while connected
    int refuseMs = 0;          // refuse=MS: refuses connections for MS after start
    int restartAfter = 0;      // restart-after=N[,MS]: after request N, closes the
    int restartDownMs = 1000;  // connection and refuses connections for MS
    int restartEveryMs = 0;    // restart-every=SECONDS[,MS]: SECONDS after each connection is
                               // accepted, restarts as restart-after does (down for MS)
    int strayBefore = 0;       // stray=N: a well-formed frame that answers nothing asked goes
                               // out just ahead of request N's reply
    int appendAt = 0;          // append-at=N: a new record is stored just before request N is
                               // carried out, as a card read during a download would be

    // Whether the reader turns connections away for a while at some point (refuse, restart-after,
    // restart-every), and so holds its port apart from its listener.
    bool Refuses() const { return refuseMs > 0 || restartAfter > 0 || restartEveryMs > 0; }
};

// Applies one "name[=value]" switch; false with a reason for an unknown name or a bad value.
bool ApplyFault(FaultSet& faults, const QString& switchText, QString* error);

// What becomes of one request.
struct RequestPlan {
    enum class Serve {
        Answer,    // carried out and answered
        Withhold,  // carried out, no reply
        Ignore,    // the reader has stopped: not carried out, no reply
    };
    Serve serve = Serve::Answer;
    bool shiftCapacity = false;
    bool corruptChecksum = false;
    bool cutMidway = false;
    bool restartAfter = false;
    bool strayFirst = false;
    bool appendFirst = false;
};

const char* OutcomeName(RequestPlan::Serve serve);

// Applies a FaultSet request by request, keeping the counts.
class FaultPlan {
  public:
    explicit FaultPlan(FaultSet faults = {}) : faults_(faults) {}

    RequestPlan Next(const Request& request);
    const FaultSet& Faults() const { return faults_; }
    bool Stopped() const { return stopped_ || faults_.silent; }

  private:
    bool StopsAt(const Request& request, int number) const;

    FaultSet faults_;
    int requests_ = 0;
    int replies_ = 0;
    int capacityRequests_ = 0;
    bool stopped_ = false;
};

}  // namespace readersim
