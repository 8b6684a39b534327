// One libpq connection with what its operations keep of it between calls:
// whether everything queued reached the socket, whether a reply was
// abandoned half way, the mark it was left idle under, its trips to the
// server, the notice tap of the operation that reads its reply and the hook
// that runs before each wait for the server. All of it lives here, with the
// handle, so that whichever thread carries an operation on the connection
// sees the state the last operation left (the connection itself is used by
// one operation at a time: a session's under its execution lock, a one-off
// connection by its one caller). The waits and exchanges of io.h take it.
#pragma once

#include <cstdint>
#include <functional>

#include <libpq-fe.h>

#include "db/pg/handles.h"

namespace quelt::db {

class NoticeTap;
class BeforeWait;

namespace pg {

struct ConnState;  // io.cpp

class Conn {
 public:
  // Takes ownership of raw (closed with PQfinish), which may be null.
  explicit Conn(PGconn* raw) : raw_(raw) {}
  ~Conn() {
    if (raw_) PQfinish(raw_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The handle, for libpq's own calls.
  PGconn* Raw() const { return raw_; }
  operator PGconn*() const { return raw_; }

  // The trips to the server and back that the operations on this
  // connection made (NextResult's waits for a reply to something sent since
  // the wait before).
  uint64_t RoundTrips() const { return roundTrips_; }

 private:
  PGconn* raw_;
  bool sent_ = false;        // the last wait saw the send queue empty, nothing queued since
  bool abandoned_ = false;   // a reply was abandoned half way (AbandonConn)
  uint64_t idleMark_ = 0;    // the mark the last operation left it idle under (LeaveIdle)
  uint64_t roundTrips_ = 0;
  NoticeTap* tap_ = nullptr;                      // the innermost NoticeTap on it
  const std::function<void()>* beforeWait_ = nullptr;  // the innermost BeforeWait on it

  friend struct ConnState;  // io.cpp
  friend class quelt::db::NoticeTap;
  friend class quelt::db::BeforeWait;
};

}  // namespace pg
}  // namespace quelt::db
