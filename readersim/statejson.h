#pragma once

#include <QJsonObject>
#include <QString>

namespace readersim {

class SimReader;

// Everything one reader holds and has seen, as the state file carries it:
//   index, address, port, connectionsAccepted,
//   requests: [{connection, time, command, payload, frame, outcome, page|block|mark|options}],
//   locked, options (null before the first set-options), clockSet (null until set), clock,
//   logMark, logCount, log: [{sequence, card, mode, deviceTime, time (null when invalid)}],
//   cardMemory: [{block, entries: [{hex, empty} or {hex, card, name}]}]
// Byte strings are lower-case hex; times are local, "yyyy-MM-ddTHH:mm:ss" (requests with ms).
QJsonObject ReaderStateJson(const SimReader& reader);

}  // namespace readersim
