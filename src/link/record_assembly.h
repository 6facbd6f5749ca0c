#pragma once

#include <cstdint>
#include <functional>

#include "link/command_dispatch.h"
#include "link/connection_reader.h"

namespace tw {

// The client's side of a connection, one record at a time: reads the next whole 12-byte record
// off `reader`, however the bytes arrive, and carries it out through `dispatch`, its text body
// included. Knows no socket, so the control server and the fuzz target share it.
//   kOk: carried out; the next record starts at the next byte.
//   kClosed: the client closed the connection in an orderly way before a whole record.
//   kFailed: the connection broke, or ended inside a text body (cut short, whether the client
//            reset it or closed it), or `check` refused the record.
// `check`, when given, sees each whole record's 12 bytes before anything is carried out; false
// ends the connection there.
using RecordCheck = std::function<bool(const uint8_t* record)>;
ReadStatus serveNextRecord(ConnectionReader& reader, CommandDispatch& dispatch,
                           const RecordCheck& check = {});

}  // namespace tw
