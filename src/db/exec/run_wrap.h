// What a tab's run may go inside (stream.h, StreamQuery's wrap): opened on
// the session's connection before the text is sent and closed once its reply
// is over, before the editability of its results is asked. The unconfirmed
// run of a "confirm writes" session (confirm.h) is one.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "db/pg/handles.h"

namespace quelt::db {

class RunWrap {
 public:
  virtual ~RunWrap() = default;
  // A failure sends nothing: it is the run's status.
  virtual base::Status Open(const base::Context& op, pg::Conn& c) = 0;
  virtual void Close(const base::Context& op, pg::Conn& c) = 0;
  // Whether the run is to leave nothing behind once closed: its spools are
  // disposed of, its editability is not asked and no run is recorded.
  virtual bool Dropped() const = 0;
};

}  // namespace quelt::db
