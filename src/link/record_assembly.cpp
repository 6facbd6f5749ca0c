/*
 * Takes one record from bytes to action: a whole read, the optional check on the raw bytes, then
 * decoding and dispatch.
 */
#include "link/record_assembly.h"

#include "wire/wire_records.h"

namespace tw {

ReadStatus serveNextRecord(ConnectionReader& reader, CommandDispatch& dispatch,
                           const RecordCheck& check) {
  uint8_t record[kCommandSize];
  ReadStatus status = reader.readExact(record, sizeof(record));
  if (status != ReadStatus::kOk) return status;
  if (check && !check(record)) return ReadStatus::kFailed;
  // Even kClosed becomes kFailed here, because the record itself has already been consumed.
  if (dispatch.dispatch(ControlCommand::decode(record), reader) != ReadStatus::kOk)
    return ReadStatus::kFailed;
  return ReadStatus::kOk;
}

}  // namespace tw
