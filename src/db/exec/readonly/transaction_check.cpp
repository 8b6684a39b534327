#include "db/exec/readonly/transaction_check_conn.h"

#include <fmt/format.h>

#include "db/exec/readonly/guard_types.h"
#include "db/pg/io.h"

namespace quelt::db {

// Asks whether the open transaction is still read-only. Being a query, it
// also takes the transaction's first snapshot, after which PostgreSQL
// refuses `set transaction read write` in it. It runs after `begin read
// only` and again after every statement: a statement such as `reset
// transaction_read_only` (which PostgreSQL 15 accepts even after the first
// snapshot) or `commit and chain` (a fresh transaction whose mode is not
// fixed yet) is caught before anything else runs. The client encoding is
// asked too: in another encoding (SJIS, for one) the server would read the
// bytes of the next statement differently from the check that passed them;
// so is standard_conforming_strings, without which backslashes in plain
// strings would be escapes to the server but not to the parser that judged
// the text.
base::Status CheckReadOnly(const base::Context& ctx, pg::Conn& c, size_t done) {
  if (done == 0) {
    std::optional<base::Error> err;
    auto r = MessageRows(ctx, c, std::string(kBeginReadOnlySQL).append(kReadOnlyCheckSQL), err);
    if (!r) return base::Fail(r.error());
    if (err) return base::Fail(*err);
    if (!*r) return base::Fail("read-only connection: the check sent no answer");
    return ReadOnlyCheckVerdict(r->get(), done);
  }
  auto r = Exec(ctx, c, std::string(kReadOnlyCheckSQL));
  if (!r) return base::Fail(r.error());
  return ReadOnlyCheckVerdict(r->get(), done);
}

base::Status ReadOnlyCheckVerdict(const PGresult* res, size_t done) {
  if (PQntuples(res) != 1 || PQnfields(res) != 3 || PQgetisnull(res, 0, 0) ||
      std::string_view(PQgetvalue(res, 0, 0)) != "on") {
    if (done == 0) return base::Fail("read-only connection: the transaction did not start read-only");
    return base::Failf("read-only connection: statement {} made the transaction writable", done);
  }
  if (PQgetisnull(res, 0, 1) || std::string_view(PQgetvalue(res, 0, 1)) != "UTF8")
    return base::Failf("read-only connection: statement {} changed the client encoding", done);
  // The guard reads strings as the server does with this on.
  if (PQgetisnull(res, 0, 2) || std::string_view(PQgetvalue(res, 0, 2)) != "on") {
    if (done == 0) return base::Fail("read-only connection: standard_conforming_strings is off");
    return base::Failf("read-only connection: statement {} turned standard_conforming_strings off",
                       done);
  }
  return {};
}

base::Status RefuseWhenReadOnly(bool readOnly, std::string_view what) {
  if (readOnly) return base::Failf("read-only: {} is not allowed", what);
  return {};
}

bool IsReadOnlyRefusal(const base::Error& e) {
  std::string_view m = e.Message();
  return m.starts_with("read-only: ") || m.starts_with("read-only connection: ");
}

base::Error EndedTransactionError(size_t number) {
  return base::Error(fmt::format(
      "read-only connection: statement {} ended the transaction; transaction control is not "
      "allowed here",
      number));
}

}  // namespace quelt::db
