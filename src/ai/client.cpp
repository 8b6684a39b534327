// The assistant's three tasks: their prompts, one Messages request each, and
// what is taken from the reply.
#include "ai/client.h"

#include "base/strings.h"

namespace quelt::ai {

namespace {

// Turns each task into a single call of Complete, which sends a system prompt and one user text
// through the MessagesClient and trims what comes back. New checks the key and the base URL before
// a Client exists, so the task methods do not test them again. The prompts and the reply handling
// depend on each other: generate strips a fence, fix splits the reply at its first fence, and
// explain returns the trimmed text. Transport errors pass through unchanged.
constexpr std::string_view kGenerateSystem =
    "You translate requests written in natural language into PostgreSQL queries.\n"
    "Use only the tables and columns of the database schema given in the user message; "
    "never invent a table or column name.\n"
    "Answer with the SQL statement only: no code fences, no commentary, no explanation "
    "before or after it.\n"
    "Write keywords in lower case, break lines sensibly and use table aliases.\n"
    "Add a LIMIT clause unless the request implies an aggregation or asks for an explicit "
    "number of rows.";

// The order asked for here matters: SplitFencedSQL takes the text before the first fence as the
// explanation and that block as the SQL, so prose placed after the block would be dropped.
constexpr std::string_view kFixSystem =
    "You fix failing PostgreSQL queries.\n"
    "Use only the tables and columns of the database schema given in the user message; "
    "never invent a table or column name.\n"
    "Answer with one or two plain sentences that explain the problem and the fix, followed by "
    "the corrected SQL inside a fenced code block that opens with ```sql and closes with ```.";

constexpr std::string_view kExplainSystem =
    "You interpret PostgreSQL EXPLAIN ANALYZE output for developers.\n"
    "First explain in plain language where the time goes: the expensive nodes, sequential "
    "scans on large tables, row estimates that are far off, sorts or hashes that spill to "
    "disk.\n"
    "Then give concrete, actionable suggestions (a specific index with its CREATE INDEX "
    "statement, a rewrite of the query) only when they would really help; when the plan is "
    "already fine, say so plainly.\n"
    "Keep the answer short: a few sentences of diagnosis, then a bulleted list of "
    "suggestions.";

// Characters an HTTP header value cannot carry safely.
bool HeaderSafe(std::string_view s) {
  // The key is pasted into the x-api-key header line, where a line break would end the header
  // early. Spaces (0x20) are refused too, while bytes from 0x80 up pass. An empty string also
  // passes, which is why New tests for that first.
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

base::Result<Client> New(const std::string& apiKey, const std::string& model,
                         MessagesOptions opts) {
  if (apiKey.empty()) return base::Fail(std::string(kNoKeyMessage));
  if (!HeaderSafe(apiKey))
    return base::Fail("the stored API key holds blanks or control characters; "
                      "open AI settings and paste the key again");
  // Reads opts.BaseURL before opts is moved into the MessagesClient below.
  auto endpoint = MessagesEndpoint(opts.BaseURL);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string m = model.empty() ? std::string(kDefaultModel) : model;
  return Client(MessagesClient(apiKey, *endpoint, std::move(opts)), std::move(m));
}

base::Result<std::string> Client::Complete(const base::Context& ctx, const std::string& system,
                                           const std::string& user, int maxTokens) const {
  MessageRequest req{model_, maxTokens, system, user};
  auto text = inner_.Create(ctx, req);
  if (!text) return text;
  // A reply of nothing but whitespace becomes an empty string and still counts as success.
  return base::Trim(*text);
}

base::Result<std::string> Client::GenerateSQL(const base::Context& ctx, const std::string& schema,
                                              const std::string& request) const {
  std::string user = "Database schema:\n" + schema + "\n\nRequest: " + request;
  auto reply = Complete(ctx, std::string(kGenerateSystem), user, kMaxTokens);
  if (!reply) return reply;
  return StripFences(*reply);
}

base::Result<Fix> Client::FixQuery(const base::Context& ctx, const std::string& schema,
                                   const std::string& sql, const std::string& errorText) const {
  std::string user =
      "Database schema:\n" + schema + "\n\nFailing query:\n" + sql + "\n\nError:\n" + errorText;
  auto reply = Complete(ctx, std::string(kFixSystem), user, kMaxTokens);
  if (!reply) return std::unexpected(reply.error());
  // For "Wrong column.\n```sql\nselect 1;\n```", fixed is "select 1;" and before is "Wrong
  // column.". Without a closing fence, everything after the opening line is taken as SQL.
  auto [fixed, before] = SplitFencedSQL(*reply);
  // Covers both a reply without a fence and one whose block is blank.
  if (fixed.empty()) return base::Fail(std::string(kNoFixMessage));
  return Fix{std::move(fixed), std::move(before)};
}

base::Result<std::string> Client::ExplainPlan(const base::Context& ctx, const std::string& sql,
                                              const std::string& plan) const {
  std::string user = "Query:\n" + sql + "\n\nPlan:\n" + plan;
  return Complete(ctx, std::string(kExplainSystem), user, kMaxTokens);
}

}  // namespace quelt::ai
