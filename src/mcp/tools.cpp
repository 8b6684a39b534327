// The tool table of tools/list, the runner of tools/call with its argument
// records, and the lookup of a saved connection by id or name.
#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "db/exec/run.h"
#include "mcp/jsonraw.h"
#include "mcp/server.h"

namespace quelt::mcp {
namespace json = boost::json;
using rawjson::Kind;

namespace {

// One argument as tools/list advertises it. It only describes: CallTool reads the arguments
// through its own Field lists, so a renamed or added argument has to change in both places.
struct Arg {
  const char* name;
  const char* type;  // "string" or "integer"
  const char* description;
};

struct ToolSpec {
  const char* name;
  const char* description;
  std::vector<Arg> args;
  // Copied into the schema for the agent to read. What refuses a call without them is CallTool's
  // own test for empty strings.
  std::vector<const char*> required;
};

constexpr const char* kConnArg = "Connection name or id";

// Built on the first call and only read afterwards; C++ makes that first initialisation safe when
// several HTTP requests arrive at once. The order of the entries is the order of the tools/list
// reply.
const std::vector<ToolSpec>& Specs() {
  static const std::vector<ToolSpec> kSpecs = {
      {"list_connections",
       "List saved PostgreSQL connections by name. Use the name with the other tools.",
       {},
       {}},
      {"get_schema",
       "Describe schemas, tables and columns of a saved connection.",
       {{"connection", "string", kConnArg},
        {"filter", "string", "Only tables whose schema.name contains this substring"}},
       {"connection"}},
      {"run_query",
       "Run SQL on a saved connection. Several statements are allowed; results come back as JSON "
       "per statement.",
       {{"connection", "string", kConnArg},
        {"sql", "string", "SQL to execute"},
        {"max_rows", "integer", "Row cap per statement, default 200, max 1000"}},
       {"connection", "sql"}},
      {"explain_query",
       "Run EXPLAIN (ANALYZE, BUFFERS) for a statement inside a rolled back transaction and "
       "return the raw plan. Call this to diagnose slow queries; safe even for writes since "
       "nothing is committed.",
       {{"connection", "string", kConnArg},
        {"sql", "string", "The single SQL statement to analyze"}},
       {"connection", "sql"}},
      {"sample_rows",
       "Fetch a few example rows from a table to inspect real data shapes. Call this before "
       "writing queries against unfamiliar tables.",
       {{"connection", "string", kConnArg},
        {"table", "string", "Table name, optionally schema qualified (schema.table)"},
        {"limit", "integer", "Rows to fetch, default 10, max 50"}},
       {"connection", "table"}},
      {"table_stats",
       "Per table size, live and dead row counts, sequential vs index scan counts and last "
       "autovacuum, largest tables first. Call this when investigating performance or storage "
       "questions.",
       {{"connection", "string", kConnArg}},
       {"connection"}},
      {"top_queries",
       "The heaviest queries from pg_stat_statements (calls, total and mean execution time, "
       "rows, cache hit ratio). Call this to find which queries to optimize. Returns a setup "
       "note if the extension is not enabled.",
       {{"connection", "string", kConnArg},
        {"order", "string", "Sort key: total (default), mean, calls or rows"}},
       {"connection"}},
  };
  return kSpecs;
}

// Starts with a blank because ToolDefinitions appends it straight after the full stop of
// run_query's description.
constexpr const char* kReadOnlySentence =
    " The server runs in read only mode: statements execute with default_transaction_read_only "
    "= on.";

// One member of a tool's argument record: text or integer, filled when the
// arguments carry it (a null leaves it as it was).
struct Field {
  // Exactly one of the two pointers must be set: DecodeArgs tries text first and otherwise writes
  // through integer without a null test.
  const char* name;
  std::string* text = nullptr;
  int64_t* integer = nullptr;
};

// Decodes the raw arguments into the fields. Fails when they are absent,
// are neither an object nor null, or a field has the wrong JSON type (a
// fraction or an exponent is no integer). Other members are ignored.
bool DecodeArgs(const std::optional<std::string_view>& raw, std::initializer_list<Field> fields) {
  // Absent arguments fail here, while a literal null passes and leaves the fields at their
  // defaults. CallTool then refuses that too, since connection is still empty.
  if (!raw) return false;
  auto kind = rawjson::Validate(*raw);
  if (kind == Kind::Null) return true;
  if (kind != Kind::Object) return false;
  auto members = rawjson::Members(*raw);
  if (!members) return false;
  for (const auto& m : *members) {
    for (const auto& f : fields) {
      if (m.key != f.name) continue;
      // With "max_rows": null the caller's 0 stays, which RunQuery turns into its default of 200
      // rows.
      if (m.kind == Kind::Null) break;
      if (f.text) {
        if (m.kind != Kind::String) return false;
        *f.text = rawjson::DecodeString(m.value);
      } else {
        // Nothing is converted between types: a limit sent as the string "10" fails the whole call
        // instead of being read as 10.
        if (m.kind != Kind::Number) return false;
        auto v = rawjson::Integer(m.value);
        if (!v) return false;
        *f.integer = *v;
      }
      break;
    }
  }
  return true;
}

}  // namespace

json::array ToolDefinitions(bool readOnly) {
  json::array out;
  for (const auto& t : Specs()) {
    json::object props;
    for (const auto& a : t.args) {
      // Keys go in by byte order here and below (description before type), and Boost.JSON keeps
      // insertion order. The properties themselves follow the order of the table instead.
      json::object p;
      p["description"] = a.description;
      p["type"] = a.type;
      props[a.name] = std::move(p);
    }
    json::object schema;
    schema["properties"] = std::move(props);
    // A tool without required arguments, such as list_connections, leaves the key out altogether,
    // though its properties are still written as an empty object.
    if (!t.required.empty()) {
      json::array req;
      for (const char* r : t.required) req.push_back(json::string(r));
      schema["required"] = std::move(req);
    }
    schema["type"] = "object";
    json::object tool;
    // A copy, so that the read-only sentence never reaches the shared table.
    std::string desc = t.description;
    // The string_view makes this compare the characters; two plain const char* would compare
    // addresses.
    if (readOnly && std::string_view(t.name) == "run_query") desc += kReadOnlySentence;
    tool["description"] = desc;
    tool["inputSchema"] = std::move(schema);
    tool["name"] = t.name;
    out.push_back(std::move(tool));
  }
  return out;
}

// Only the first dot splits, so a.b.c becomes "a"."b.c", and a dotted table name is reachable only
// with its schema in front. Quoting also makes PostgreSQL match letter case exactly: Users does
// not find users. A quote inside is doubled, a"b giving "a""b", so it cannot end the identifier
// early.
std::string QuoteQualified(std::string_view name) {
  auto quote = [](std::string_view part) {
    std::string q = "\"";
    for (char c : part) {
      if (c == '"') q += '"';
      q += c;
    }
    q += '"';
    return q;
  };
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return quote(name);
  return quote(name.substr(0, dot)) + "." + quote(name.substr(dot + 1));
}

base::Result<std::string> Server::CallTool(const base::Context& ctx, std::string_view name,
                                           const std::optional<std::string_view>& args) const {
  // Empty text stands for an argument not given, so an explicit "" for a required one is refused
  // like a missing one.
  std::string connection, filter, sql, table, order;
  // Zero stands for not given. RunQuery reads anything below 1 as 200 and caps at 1000; SampleRows
  // reads anything outside 1 to 50 as 10.
  int64_t maxRows = 0, limit = 0;
  // Answered before any decoding, so this tool works with absent or malformed arguments.
  if (name == "list_connections") return ListConnections();
  if (name == "get_schema") {
    if (!DecodeArgs(args, {{"connection", &connection}, {"filter", &filter}}) ||
        connection.empty())
      return base::Fail("get_schema needs a connection argument");
    // filter is optional: left empty, GetSchema lists every table.
    return GetSchema(ctx, connection, filter);
  }
  if (name == "run_query") {
    if (!DecodeArgs(args, {{"connection", &connection},
                           {"sql", &sql},
                           {"max_rows", nullptr, &maxRows}}) ||
        connection.empty() || sql.empty())
      return base::Fail("run_query needs connection and sql arguments");
    // Refused before anything runs or reaches the history.
    if (auto st = db::CheckSQLText(sql); !st) return base::Fail(st.error());
    return RunQuery(ctx, connection, sql, maxRows);
  }
  if (name == "explain_query") {
    if (!DecodeArgs(args, {{"connection", &connection}, {"sql", &sql}}) || connection.empty() ||
        sql.empty())
      return base::Fail("explain_query needs connection and sql arguments");
    // Tested before the connection is looked up, so a refused text gives this error even when the
    // connection name is unknown too.
    if (auto st = db::CheckSQLText(sql); !st) return base::Fail(st.error());
    return ExplainQuery(ctx, connection, sql);
  }
  if (name == "sample_rows") {
    if (!DecodeArgs(args, {{"connection", &connection},
                           {"table", &table},
                           {"limit", nullptr, &limit}}) ||
        connection.empty() || table.empty())
      return base::Fail("sample_rows needs connection and table arguments");
    return SampleRows(ctx, connection, table, limit);
  }
  if (name == "table_stats") {
    if (!DecodeArgs(args, {{"connection", &connection}}) || connection.empty())
      return base::Fail("table_stats needs a connection argument");
    return TableStats(ctx, connection);
  }
  if (name == "top_queries") {
    if (!DecodeArgs(args, {{"connection", &connection}, {"order", &order}}) ||
        connection.empty())
      return base::Fail("top_queries needs a connection argument");
    // order goes on unchecked, and empty when not given; its meaning is left to
    // db::StatStatements.
    return TopQueries(ctx, connection, order);
  }
  return base::Failf("unknown tool {}", base::Quote(name));
}

// Every tool that touches a database calls this before using the engine, and the null test on
// engine_ here is what lets them dereference it. ListConnections needs no engine and tests store_
// itself.
base::Result<config::Connection> Server::Resolve(std::string_view arg) const {
  if (!store_) return base::Fail("the configuration store is not open");
  if (!engine_) return base::Fail("the query engine is not running");
  auto list = store_->Connections();
  if (!list) return std::unexpected(list.error());
  // Both tests on each connection before the next, in name order: an
  // earlier name match beats a later id match.
  for (const auto& c : *list)
    if (c.ID == arg || base::EqualFoldUnicode(c.Name, arg)) return c;
  // The error names every saved connection, so that an agent with a misspelt name can correct
  // itself without another call. With none saved, the list after the colon is empty.
  std::string names;
  for (const auto& c : *list) {
    if (!names.empty()) names += ", ";
    names += c.Name;
  }
  return base::Failf("connection {} not found; saved connections: {}", base::Quote(arg), names);
}

}  // namespace quelt::mcp
