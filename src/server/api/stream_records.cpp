/*
 * Writes the records of a query stream and the rows of a result as JSON text, appending to a
 * single string. EncodeRecord hands an event to a visitor with one overload per kind of event.
 * Most overloads build their text through a small key-by-key writer that looks after braces and
 * commas, while the rows record is written by hand with its size estimated first. The order of the
 * calls is the order of the keys in the output, so moving a call changes the text that clients
 * get.
 */
#include "server/api/stream_records.h"

#include <variant>

#include "base/jsonfmt.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace {

const base::JSONLayout kLayout{.htmlSafe = true};

}  // namespace

void AppendRowJSON(std::string& out, const db::Row& row) {
  out += '[';
  bool first = true;
  for (const auto& v : row) {
    if (!first) out += ',';
    first = false;
    // A cell without a value becomes null and an empty text becomes "", so the two stay distinct.
    // Numbers are texts too: the cells 42, no value and empty give ["42",null,""].
    if (v) base::AppendJSONString(out, *v, kLayout);
    else out += "null";
  }
  out += ']';
}

namespace {

// A record's text, key by key in the order its JSON value has them.
class Line {
 public:
  // Keeps a reference, so the buffer must outlive the writer. Several writers may share one buffer
  // if the inner one is closed before the outer goes on.
  explicit Line(std::string& out) : out_(out) {}
  Line& Text(std::string_view key, std::string_view v) {
    Key(key);
    base::AppendJSONString(out_, v, kLayout);
    return *this;
  }
  // An empty value writes nothing and leaves first_ alone, so the next key still gets the right
  // brace or comma.
  Line& OptText(std::string_view key, std::string_view v) { return v.empty() ? *this : Text(key, v); }
  Line& Int(std::string_view key, int64_t v) {
    Key(key);
    out_ += std::to_string(v);
    return *this;
  }
  Line& OptInt(std::string_view key, int64_t v) { return v == 0 ? *this : Int(key, v); }
  Line& Bool(std::string_view key, bool v) {
    Key(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  // The key alone; the caller writes the value.
  std::string& Raw(std::string_view key) {
    // The caller must append exactly one complete JSON value before the next key or Close, as
    // nothing here checks it.
    Key(key);
    return out_;
  }
  // The opening brace comes from the first key, so at least one key must be written before this.
  void Close() { out_ += '}'; }

 private:
  void Key(std::string_view key) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    base::AppendJSONString(out_, key, kLayout);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

// Each alternative of db::Event needs an overload here, or the std::visit in EncodeRecord won't
// compile.
struct Encoder {
  std::string& out;

  void operator()(const db::StartEvent& e) const {
    Line l(out);
    l.Text("type", "start").Int("statement", e.statement).OptText("resultId", e.resultId);
    std::string& o = l.Raw("columns");
    // Missing columns give null, while a present but empty list gives [].
    if (!e.columns) {
      o += "null";
    } else {
      o += '[';
      bool first = true;
      for (const auto& c : *e.columns) {
        if (!first) o += ',';
        first = false;
        // A nested writer on the same buffer: its own first_ flag opens a new object, and the
        // outer writer's comma state is untouched.
        Line col(o);
        col.Text("name", c.name).Text("type", c.type);
        if (c.editable) col.Bool("editable", true);
        col.Close();
      }
      o += ']';
    }
    l.Close();
  }
  void operator()(const db::RowsEvent& e) const {
    size_t guess = 64 + e.resultId.size();
    for (const auto& r : e.rows)
      for (const auto& v : r) guess += (v ? v->size() + 3 : 4) + 1;
    // The estimate counts a text as its length plus 4 and a null as 5. The row "ab", null counts 6
    // + 5 = 11, just the length of ["ab",null]. Escapes can make the text longer; the string then
    // grows as usual, so a low guess costs only time.
    out.reserve(guess);
    out += R"({"type":"rows","resultId":)";
    base::AppendJSONString(out, e.resultId, kLayout);
    out += R"(,"offset":)";
    out += std::to_string(e.offset);
    out += R"(,"rows":[)";
    bool first = true;
    for (const auto& r : e.rows) {
      if (!first) out += ',';
      first = false;
      AppendRowJSON(out, r);
    }
    out += "]}";
  }
  void operator()(const db::ProgressEvent& e) const {
    Line(out).Text("type", "progress").Text("resultId", e.resultId).Int("rowCount", e.rowCount).Close();
  }
  void operator()(const db::NoticeEvent& e) const {
    Line(out)
        .Text("type", "notice")
        .Int("statement", e.statement)
        .Text("severity", e.severity)
        .OptText("code", e.code)
        .Text("message", e.message)
        .OptText("detail", e.detail)
        .OptText("hint", e.hint)
        .OptText("where", e.where)
        .Int("at", e.at)
        .Close();
  }
  void operator()(const db::EndEvent& e) const {
    Line l(out);
    l.Text("type", "end")
        .Int("statement", e.statement)
        .OptText("resultId", e.resultId)
        .Int("rowCount", e.rowCount)
        .Int("totalRows", e.totalRows)
        .Int("rowsAffected", e.rowsAffected);
    // Written only when true, whereas the counts around it are written even when they are 0.
    if (e.truncated) l.Bool("truncated", true);
    l.Text("commandTag", e.commandTag)
        .Int("durationMs", e.durationMs)
        .OptInt("droppedNotices", e.droppedNotices)
        .OptText("storageWarning", e.storageWarning)
        .Int("at", e.at)
        .Close();
  }
  void operator()(const db::ErrorEvent& e) const {
    Line(out)
        .Text("type", "error")
        .Int("statement", e.statement)
        .Text("message", e.message)
        .OptText("code", e.code)
        .OptInt("position", e.position)
        .OptText("detail", e.detail)
        .OptText("hint", e.hint)
        .OptText("where", e.where)
        .Int("at", e.at)
        .Close();
  }
  void operator()(const db::EditableEvent& e) const {
    Line l(out);
    l.Text("type", "editable").Text("resultId", e.resultId).Text("schema", e.schema).Text("table", e.table);
    std::string& o = l.Raw("pk");
    o += '[';
    for (size_t i = 0; i < e.pk.size(); ++i) {
      if (i) o += ',';
      base::AppendJSONString(o, e.pk[i], kLayout);
    }
    o += ']';
    // This is the same buffer as o above, so the pk array has to be closed before this key is
    // written.
    std::string& f = l.Raw("editable");
    f += '[';
    for (size_t i = 0; i < e.editable.size(); ++i) {
      if (i) f += ',';
      f += e.editable[i] ? "true" : "false";
    }
    f += ']';
    l.Close();
  }
};

}  // namespace

std::string EncodeRecord(const db::Event& e) {
  std::string out;
  std::visit(Encoder{out}, e);
  return out;
}

std::string EncodeDone(std::string_view txStatus, bool sessionReset, uint32_t backendPid, bool schemaChanged) {
  std::string out;
  // All five fields are always written, false and 0 included, so a client can read them without
  // checking.
  Line(out)
      .Text("type", "done")
      .Text("txStatus", txStatus)
      .Bool("sessionReset", sessionReset)
      .Int("backendPid", backendPid)
      .Bool("schemaChanged", schemaChanged)
      .Close();
  return out;
}

}  // namespace quelt::server
