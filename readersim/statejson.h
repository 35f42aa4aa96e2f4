#pragma once

#include <QJsonObject>
#include <QString>

namespace readersim {

class SimReader;

// Everything one reader holds and has seen, as the state file carries it:
//   index, address, port, connectionsAccepted,
//   requests: [{connection, time, command, payload, frame, outcome, page|block|mark|options}],
//   messages: [{connection, time, frame}] (the reader's own frames, as they went out),
//   locked, options (null before the first set-options), clockSet (null until set), clock,
//   logMark, logCount, log: [{sequence, card, mode, deviceTime, time (null when invalid)}],
//   cardMemory: [{block, entries: [{hex, empty} or {hex, card, name}]}]
// Byte strings are lower-case hex; times are local, "yyyy-MM-ddTHH:mm:ss" (requests and messages
// with ms).
QJsonObject ReaderStateJson(const SimReader& reader);

}  // namespace readersim
