#include "db/sql/plan.h"

#include <map>
#include <set>

#include <boost/json.hpp>

#include "base/strings.h"
#include "db/pg/parse.h"
#include "db/sql/rules.h"
#include "db/sql/settings.h"

namespace quelt::db::sql {

std::string_view WriteClassName(WriteClass c) {
  switch (c) {
    case WriteClass::None:
      return "none";
    case WriteClass::Write:
      return "write";
    case WriteClass::Unscoped:
      return "unscoped";
  }
  return "write";
}

std::optional<WriteClass> WriteClassFromName(std::string_view name) {
  if (name == "write") return WriteClass::Write;
  if (name == "unscoped") return WriteClass::Unscoped;
  return std::nullopt;
}

std::string_view Statement::Trimmed(std::string_view sql) const {
  std::string_view t = Text(sql);
  while (!t.empty() && base::IsSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && base::IsSpace(t.back())) t.remove_suffix(1);
  return t;
}

WriteClass Plan::Writes() const {
  if (error) return WriteClass::Write;
  WriteClass worst = WriteClass::None;
  for (const auto& st : statements)
    if (static_cast<int>(st.writes) > static_cast<int>(worst)) worst = st.writes;
  return worst;
}

bool Plan::ChangesSchema() const {
  for (const auto& st : statements)
    if (st.changesSchema) return true;
  return false;
}

namespace {

// What a limited plan (PlanOptions::limited, and every plan with the
// read-only rules' verdicts) takes at most, so that making it takes a
// bounded amount of memory: tokens of one statement (parsing it takes up to
// some 300 bytes a token, the parser's own tree and its JSON, then ours:
// 125 MiB at this limit for the densest select list, 70 MiB for an IN list
// of 199,000 values), and statements of a text (some 350 bytes each; a
// read-only run plans each on its own round trip).
constexpr size_t kMaxJudgedTokens = 400000;
constexpr size_t kMaxJudgedStatements = 100000;

}  // namespace

Plan PlanText(std::string_view sql, const PlanOptions& options) {
  Plan plan;
  plan.judgedReadOnly = options.readOnly;
  const bool limited = options.readOnly || options.limited;
  std::set<std::string> preparedReadOnly;
  std::map<std::string, WriteClass> preparedWrites;
  // The COPY way is decided while the one statement's tree is at hand; a
  // second statement ends it.
  std::optional<CopyPath> copy;
  const base::Sentinel second{"a second statement"};
  auto parsed = pg::ForEachStatement(sql, [&](pg::ParsedStatement&& p) -> base::Status {
    if (options.copyOnly && !plan.statements.empty()) {
      copy.reset();
      return base::Fail(second);
    }
    if (limited && plan.statements.size() >= kMaxJudgedStatements)
      return base::Failf("the text holds more than {} statements", kMaxJudgedStatements);
    Statement st;
    st.offset = p.offset;
    st.length = p.length;
    st.kind = std::string(pg::NodeKind(p.tree));
    if (!options.copyOnly) {
      WriteFacts facts = JudgeWrites(p.tree, preparedWrites);
      st.writes = facts.writes;
      st.changesSchema = facts.changesSchema;
      st.endsTransaction = EndsTransaction(p.tree);
      st.table = QueryTableOf(p.tree);
      st.readsTableOnce = st.table && ReadsTableOnce(p.tree);
      if (MayChangeClientEncoding(st.Text(sql))) st.clientEncoding = ClientEncodingChange(p.tree);
    }
    if (options.readOnly) st.readOnly = JudgeReadOnly(st.Text(sql), p.tree, preparedReadOnly);
    if (plan.statements.empty() && sql.size() <= options.copyUpTo)
      copy = CopyPathOf(sql, p.offset, p.length, p.tree);
    else
      copy.reset();
    plan.statements.push_back(std::move(st));
    return {};
  }, limited ? kMaxJudgedTokens : 0);
  if (!parsed && parsed.error().Is(second)) return plan;
  if (!parsed) {
    plan.statements.clear();
    plan.error = parsed.error();
    return plan;
  }
  if (plan.statements.size() == 1) plan.copy = std::move(copy);
  return plan;
}

std::vector<std::string> StatementTexts(std::string_view sql) {
  Plan plan = PlanText(sql, PlanOptions{.readOnly = false, .copyUpTo = 0});
  std::vector<std::string> out;
  out.reserve(plan.statements.size());
  for (const auto& st : plan.statements) out.emplace_back(st.Trimmed(sql));
  return out;
}

}  // namespace quelt::db::sql
