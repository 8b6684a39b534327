// The native import's check of a script before it runs: the import is one
// transaction, so a statement of the script that ends it (or starts
// another) would commit part of the script and leave the rest to fail.
#include <fmt/format.h>

#include "db/dump/import.h"

namespace quelt::db {
namespace {

bool Word(const SqlStatement& st, size_t i, std::string_view w) { return i < st.lead.size() && st.lead[i] == w; }

// After COMMIT / ROLLBACK [WORK | TRANSACTION]: AND CHAIN starts the next
// transaction at once (AND NO CHAIN does not).
bool Chains(const SqlStatement& st) {
  size_t i = Word(st, 1, "work") || Word(st, 1, "transaction") ? 2 : 1;
  return Word(st, i, "and") && Word(st, i + 1, "chain");
}

}  // namespace

std::optional<std::string> TransactionControl(const SqlStatement& st) {
  if (st.lead.empty()) return std::nullopt;
  const std::string& verb = st.lead[0];
  // BEGIN ATOMIC only appears inside CREATE FUNCTION, never first.
  if (verb == "begin") return "BEGIN";
  if (verb == "start" && Word(st, 1, "transaction")) return "START TRANSACTION";
  if (verb == "end") return "END";
  if (verb == "abort") return "ABORT";
  if (verb == "commit") {
    if (Word(st, 1, "prepared")) return "COMMIT PREPARED";
    return Chains(st) ? "COMMIT AND CHAIN" : "COMMIT";
  }
  if (verb == "rollback") {
    if (Word(st, 1, "prepared")) return "ROLLBACK PREPARED";
    // ROLLBACK [WORK | TRANSACTION] TO [SAVEPOINT] name stays inside.
    size_t i = Word(st, 1, "work") || Word(st, 1, "transaction") ? 2 : 1;
    if (Word(st, i, "to")) return std::nullopt;
    return Chains(st) ? "ROLLBACK AND CHAIN" : "ROLLBACK";
  }
  // PREPARE TRANSACTION 'gid'; PREPARE name [(types)] AS ... is a prepared
  // statement, whatever its name.
  if (verb == "prepare" && Word(st, 1, "transaction") && !Word(st, 2, "as") && !Word(st, 2, "("))
    return "PREPARE TRANSACTION";
  return std::nullopt;
}

base::Status RefuseTransactionControl(const SqlStatement& st, int number) {
  auto what = TransactionControl(st);
  if (!what) return {};
  return base::Failf(
      "statement {} (line {}): {} is not allowed in an import: the whole script runs as one transaction, "
      "which the script must not end or begin itself (savepoints are allowed)",
      number, st.line, *what);
}

base::Status CheckScript(const base::Context& ctx, ScriptReader& r) {
  SqlSplitter splitter(r, kScriptSplit);
  int number = 0;
  std::string sink(64 * 1024, '\0');
  for (;;) {
    auto next = splitter.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    if (ctx.Done()) return base::Fail(ctx.Err());
    const SqlStatement& st = **next;
    if (!st.HasTokens()) continue;
    number++;
    if (auto s = RefuseTransactionControl(st, number); !s) return s;
    // COPY [BINARY] name [(columns)] FROM STDIN is the one statement that
    // takes data from the script (COPY (query) has its FROM in parentheses).
    if (st.lead[0] == "copy" && st.fromStdin) {
      CopyReader data(r);
      for (;;) {
        auto n = data.Read(sink.data(), sink.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (ctx.Done()) return base::Fail(ctx.Err());
      }
    }
  }
}

}  // namespace quelt::db
