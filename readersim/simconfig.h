#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "faults.h"
#include "loggen.h"
#include "messages.h"

namespace readersim {

struct ScheduledMessage {
    MessageSpec spec;
    int periodMs = 0;  // 0: once on every connection the reader accepts
    // Instead: on the current connection each time the simulator gets SIGUSR2.
    bool onSignal = false;
};

struct ReaderConfig {
    GeneratedLogSpec log;  // used unless csvPath is set
    QString csvPath;
    FaultSet faults;
    std::vector<ScheduledMessage> messages;
    int appendEveryMs = 0;   // 0: the log only changes by requests
    std::uint32_t seed = 1;  // for appended records and noise
};

struct SimConfig {
    QString bind = QStringLiteral("127.0.0.1");
    int basePort = 0;  // reader k listens on basePort + k; 0 picks free ports
    QString stateOut;
    int idleExitMs = -1;  // < 0: never
    std::vector<ReaderConfig> readers{ReaderConfig{}};
};

}  // namespace readersim
