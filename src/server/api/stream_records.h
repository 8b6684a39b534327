// The query stream's records and the result pages as JSON text, written
// straight into one buffer: the rows of a result are the hot part of a
// stream, and building a JSON value per row only to encode it costs more
// than the encoding itself. The text is the same as the records' JSON
// values give (keys in their fixed order, HTML-safe strings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/exec/run.h"

namespace quelt::server {

// One record as a line of JSON (no newline).
std::string EncodeRecord(const db::Event& e);

// The stream's closing `done` record, the same way.
std::string EncodeDone(std::string_view txStatus, bool sessionReset, uint32_t backendPid, bool schemaChanged);

// Appends one row as a JSON array of texts and nulls.
void AppendRowJSON(std::string& out, const db::Row& row);

}  // namespace quelt::server
