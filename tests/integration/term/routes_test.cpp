// The terminal routes through a real server on a free port, with real
// shells behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "integration/server/fixture.h"
#include "term/encoding.h"
#include "term/term.h"

namespace quelt::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Drives the terminal routes over HTTP against a server started for each test, and checks both the
// answers and the state of the manager behind them. TermServer owns the manager and the server and
// sends the single requests, while a Stream holds one streaming connection and gathers its
// records. Input is answered before its result can be seen, so a test writes a command and then
// reads the stream until the expected text arrives. Shell exits and detaches are likewise polled
// for with a limit. The header below is what the routes demand of a caller, and both helpers send
// it by default.
const std::string kHeader = "X-Quelt-Terminal: 1";

// The manager is shared between the test and the server, so a test can look up a terminal directly
// and compare it with what the routes say.
struct TermServer {
  std::shared_ptr<term::Manager> mgr = std::make_shared<term::Manager>();
  std::unique_ptr<ServerEnv> env;
  // Without withManager the options keep no manager, although mgr itself still exists. With it,
  // the manager takes the server's workspace before it is handed over.
  explicit TermServer(bool withManager = true) {
    env = std::make_unique<ServerEnv>(true, [&](server::Options& o) {
      if (withManager) {
        mgr->SetWorkspace(o.Workspace);
        o.Term = mgr;
      }
    });
    // An interactive bash may take seconds to read its start-up files.
    SetSetting("global", "terminal.shell", "/bin/sh");
  }
  // The order matters: the server's environment goes first, then the terminals are closed. The
  // reference held in mgr keeps the manager alive in between, so shells a test left running are
  // still ended.
  ~TermServer() {
    env.reset();
    mgr->CloseAll();
  }
  // The header list passed in replaces the default instead of adding to it: {} sends no terminal
  // header at all.
  HttpResponse Call(const std::string& method, const std::string& target,
                    const std::string& body = "", std::vector<std::string> h = {kHeader}) {
    return Fetch(env->port, method, target, body, h);
  }
  std::string Create(const std::string& body = "") {
    auto res = Call("POST", "/api/term", body);
    // A wrong status is only recorded here; the lookup of "id" below then throws if the answer has
    // none, so no test goes on with an empty id.
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = json::parse(res.body);
    return std::string(v.at("id").as_string());
  }
  void Input(const std::string& id, const std::string& text) {
    // Base64 lets control characters and newlines travel inside JSON. The text needs its own "\n"
    // for the shell to run it, and the answer says nothing about the command's result.
    auto res = Call("POST", "/api/term/" + id + "/input",
                    json::serialize(json::object{{"data", term::EncodeBase64(text)}}));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "{\"ok\":true}\n");
  }
  void SetSetting(const std::string& scope, const std::string& key, const json::value& v) {
    // A failed assertion leaves only this helper, not the calling test. A null value stands for an
    // unset key.
    ASSERT_TRUE(env->settings->Set(scope, key, v));
  }
};

// One open terminal stream: its records as they arrive.
struct Stream {
  HttpConn c;
  HttpResponse head;
  std::vector<json::object> records;
  std::string output;  // the decoded data records
  // Set only when a read found the stream closed; a timeout leaves it false, which is how the two
  // are told apart.
  bool ended = false;

  // Only the response head is read here. Records wait on the connection until ReadUntil or a
  // direct ReadLine takes them, and the status is left for the test to check.
  Stream(int port, const std::string& id) : c(port) {
    c.Send(RequestText("GET", "/api/term/" + id + "/stream", fmt::format("127.0.0.1:{}", port),
                       {kHeader}));
    head = c.ReadHead();
  }
  // Reads records until the output holds text (or, with text empty, until
  // the stream ends).
  bool ReadUntil(const std::string& text, int timeoutMs = 60000) {
    // One deadline covers the whole call: after 45000 ms of a 60000 ms limit, the next read may
    // wait 15000 ms. A steady trickle of records therefore cannot extend the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The search runs over all output gathered since the stream opened, so text split across two
    // records is found, and text that arrived earlier returns at once without reading. Each
    // command needs a marker of its own for that reason.
    while (text.empty() || output.find(text) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      bool timedOut = false;
      auto line = c.ReadLine(left, &timedOut);
      if (!line) {
        ended = !timedOut;
        // A close is success only for a caller that waited for the end; one that waited for text
        // gets false.
        return text.empty() && ended;
      }
      auto rec = json::parse(*line).as_object();
      if (rec.at("type") == "data") {
        auto bytes = term::DecodeBase64(std::string(rec.at("d").as_string()));
        EXPECT_TRUE(bytes);
        if (bytes) output += *bytes;
      }
      records.push_back(std::move(rec));
    }
    return true;
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> t;
    for (const auto& r : records) t.emplace_back(r.at("type").as_string());
    return t;
  }
};

// The requests carry no terminal header and still get 501 instead of 403, so the missing manager
// is answered before the header is looked at.
TEST(TermRoutes, NoManagerAnswersUnsupported) {
  TermServer s(false);
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{{"POST", "/api/term"},
                                                                      {"GET", "/api/term"},
                                                                      {"GET", "/api/term/x/stream"},
                                                                      {"DELETE", "/api/term/x"}}) {
    auto res = s.Call(m, p, "", {});
    EXPECT_EQ(res.status, 501) << m << " " << p;
    EXPECT_EQ(res.body,
              "{\"code\":\"term_unsupported\",\"error\":\"the terminal is not supported on this "
              "platform\"}\n");
  }
}

TEST(TermRoutes, GuardOrderAndTheSwitch) {
  TermServer s;
  const std::string disabled =
      "{\"code\":\"term_disabled\",\"error\":\"the terminal is turned off; enable it with the "
      "terminal.enabled "
      "setting\"}\n";
  struct Case {
    // Null and "" differ: null removes the key, while "" is a stored text that is empty.
    json::value global, local;  // null: unset
    std::vector<std::string> headers;
    int status;
    std::string body;  // empty: the list answer
  };
  std::string origin = fmt::format("Origin: http://127.0.0.1:{}", s.env->port);
  // The rows pin down the order: the switch is checked first, then the header. Only the exact text
  // "off" turns terminals off, so "OFF", "no" and false all leave them on. With global "on" and
  // local "off" the answer is 403, and with the two swapped it is 403 too.
  const Case cases[] = {
      {nullptr, nullptr, {kHeader}, 200, ""},
      {nullptr, nullptr, {}, 403, "forbidden\n"},
      {nullptr, nullptr, {"X-Quelt-Terminal: true"}, 403, "forbidden\n"},
      {nullptr,
       nullptr,
       {"X-Quelt-Terminal: 2", kHeader},
       403,
       "forbidden\n"},  // the first value counts
      {nullptr, nullptr, {kHeader, origin}, 200, ""},
      {"off", nullptr, {"X-Quelt-Terminal: true"}, 403, disabled},  // off beats a bad header
      {"off", nullptr, {kHeader}, 403, disabled},
      {"on", "off", {kHeader}, 403, disabled},  // the workspace may turn them off
      {"off", "", {kHeader}, 403, disabled},    // an empty local value falls back
      {"off", "on", {kHeader}, 403, disabled},  // but never on: a cloned repository's file
      {nullptr, "on", {kHeader}, 200, ""},
      {"on", "on", {kHeader}, 200, ""},
      {"OFF", nullptr, {kHeader}, 200, ""},
      {false, nullptr, {kHeader}, 200, ""},  // not a text: no value
      {"no", nullptr, {kHeader}, 200, ""},
  };
  for (const auto& c : cases) {
    // Both scopes are written for each row, nulls included, so no value is left over from the row
    // before.
    s.SetSetting("global", "terminal.enabled", c.global);
    s.SetSetting("local", "terminal.enabled", c.local);
    auto res = s.Call("GET", "/api/term", "", c.headers);
    std::string what = json::serialize(c.global) + " / " + json::serialize(c.local) + " / " +
                       (c.headers.empty() ? "" : c.headers[0]);
    EXPECT_EQ(res.status, c.status) << what;
    if (c.body.empty()) {
      EXPECT_EQ(res.body, "{\"terminals\":[]}\n") << what;
    } else {
      EXPECT_EQ(res.body, c.body) << what;
      // The header refusal is plain text, unlike the JSON refusal of the switch, so its content
      // type is checked as well.
      if (c.body == "forbidden\n") {
        EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
      }
    }
  }
}

TEST(TermRoutes, CreateDefaultsTheSize) {
  TermServer s;
  // The expected text is in the order stty prints, rows before columns: cols 132 and rows 43 give
  // "43 132". Each dimension falls back alone, so cols 0 with rows 50 gives 50 rows and the
  // default 80 columns.
  const std::pair<std::string, std::string> cases[] = {
      {"", "24 80"},
      {"{\"cols\":0,\"rows\":50}", "50 80"},
      {"not json", "24 80"},
      {"{\"cols\":100.5,\"rows\":\"x\"}", "24 80"},
      {"{\"cols\":-3,\"rows\":30}", "30 80"},
      {"{\"cols\":132,\"rows\":43}", "43 132"},
  };
  for (const auto& [body, size] : cases) {
    std::string id = s.Create(body);
    Stream st(s.env->port, id);
    ASSERT_EQ(st.head.status, 200);
    // The terminal echoes the typed line too, but that echo holds "S$(stty size)E". Only the
    // shell's own output can contain "S24 80E", so a match proves that the command ran.
    s.Input(id, "echo S$(stty size)E\n");
    EXPECT_TRUE(st.ReadUntil("S" + size + "E")) << body << ": " << st.output;
  }
}

TEST(TermRoutes, StreamRecordsInputResizeAndExit) {
  TermServer s;
  auto res = s.Call("POST", "/api/term", "{\"cols\":90,\"rows\":20}");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  auto created = json::parse(res.body).as_object();
  // Parsing keeps the order of the keys as sent, so looking at the first one checks the order on
  // the wire.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created.begin()->key(), "id");  // keys in ascending order
  std::string id(created.at("id").as_string());
  EXPECT_EQ(created.at("shell").as_string(), "/bin/sh");

  Stream st(s.env->port, id);
  EXPECT_EQ(st.head.status, 200);
  EXPECT_EQ(st.head.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(st.head.Header("Cache-Control"), "no-store");
  // Read straight from the connection, so the "ready" record never enters st.records. The loop
  // further down relies on this when it expects nothing but data before the exit.
  auto first = st.c.ReadLine(60000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "{\"type\":\"ready\"}");

  // One zero dimension makes the whole resize a no-op: rows stays 20 and does not become 10, yet
  // the answer is still ok.
  auto r = s.Call("POST", "/api/term/" + id + "/resize", "{\"cols\":0,\"rows\":10}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  s.Input(id, "echo A$(stty size)B\n");
  ASSERT_TRUE(st.ReadUntil("A20 90B")) << st.output;  // unchanged by the no-op
  r = s.Call("POST", "/api/term/" + id + "/resize", "{\"cols\":101,\"rows\":33}");
  EXPECT_EQ(r.status, 200);
  s.Input(id, "echo C$(stty size)D\n");
  ASSERT_TRUE(st.ReadUntil("C33 101D")) << st.output;

  // Bytes of every value travel both ways.
  s.Input(id, "printf '\\303\\251\\001\\377' | od -An -tx1 | tr -d ' '; echo E$((1))\n");
  // printf turns octal 303 251 001 377 into four bytes, which od prints in hex and tr joins to
  // "c3a901ff". The echoed command holds only the octal form, so it cannot match.
  ASSERT_TRUE(st.ReadUntil("c3a901ff")) << st.output;

  s.Input(id, "exit 5\n");
  // Empty text reads to the close, which makes the exit record checked next truly the last one.
  ASSERT_TRUE(st.ReadUntil("")) << st.output;
  ASSERT_FALSE(st.records.empty());
  EXPECT_EQ(json::serialize(st.records.back()), "{\"code\":5,\"type\":\"exit\"}");
  for (size_t i = 0; i + 1 < st.records.size(); ++i) {
    EXPECT_EQ(st.records[i].at("type"), "data");
    EXPECT_EQ(st.records[i].begin()->key(), "d");
  }

  // Exited but registered: listed, streamable, refusing input and resize.
  auto list = json::parse(s.Call("GET", "/api/term").body);
  ASSERT_EQ(list.at("terminals").as_array().size(), 1u);
  EXPECT_EQ(list.at("terminals").as_array()[0].at("id").as_string(), id);
  // A stream opened after the exit replays the output as a single data record, however many
  // records the live stream needed, so the list of types can be compared exactly.
  Stream again(s.env->port, id);
  ASSERT_TRUE(again.ReadUntil(""));
  EXPECT_EQ(again.Types(), (std::vector<std::string>{"ready", "data", "exit"}));
  EXPECT_EQ(again.output, st.output);
  // "eA==" is a valid "x", so the 410 comes from the terminal's state and not from the body.
  auto in = s.Call("POST", "/api/term/" + id + "/input", "{\"data\":\"eA==\"}");
  EXPECT_EQ(in.status, 410);
  EXPECT_EQ(in.body, "{\"code\":\"term_expired\",\"error\":\"terminal expired\"}\n");
  EXPECT_EQ(s.Call("POST", "/api/term/" + id + "/resize", "{\"cols\":80,\"rows\":24}").status, 410);
}

TEST(TermRoutes, ExitedWithoutOutputStreamsReadyAndExit) {
  TermServer s;
  // This program exits with 0 and prints nothing, so the replay is empty and no data record is
  // sent for it.
  s.SetSetting("global", "terminal.shell", "/bin/true");
  std::string id = s.Create();
  auto t = s.mgr->Get(id);
  ASSERT_TRUE(t);
  // Up to 6000 waits of 10 ms, about a minute. Waiting here makes the stream open on a terminal
  // that has already exited.
  for (int i = 0; i < 6000 && !t->Exited(); ++i) std::this_thread::sleep_for(10ms);
  Stream st(s.env->port, id);
  ASSERT_TRUE(st.ReadUntil(""));
  EXPECT_EQ(st.Types(), (std::vector<std::string>{"ready", "exit"}));
  EXPECT_EQ(json::serialize(st.records.back()), "{\"code\":0,\"type\":\"exit\"}");
}

TEST(TermRoutes, SecondStreamEndsTheFirstWithoutExit) {
  TermServer s;
  std::string id = s.Create();
  Stream one(s.env->port, id);
  s.Input(id, "echo X$((7))Y\n");
  // Waiting for the output first guarantees that there is something to replay to the second
  // stream.
  ASSERT_TRUE(one.ReadUntil("X7Y"));
  Stream two(s.env->port, id);
  ASSERT_TRUE(one.ReadUntil(""));  // ends
  EXPECT_TRUE(one.ended);
  // The shell is still running, so an exit record would be untrue; its absence tells a superseded
  // client from one whose shell ended.
  EXPECT_NE(one.Types().back(), "exit");
  ASSERT_TRUE(two.ReadUntil("X7Y"));
  EXPECT_EQ(two.Types()[0], "ready");
  EXPECT_EQ(two.Types()[1], "data");
  EXPECT_EQ(two.output.substr(0, 4), one.output.substr(0, 4));  // full replay
  EXPECT_TRUE(s.mgr->Get(id) && !s.mgr->Get(id)->Exited());
}

TEST(TermRoutes, BrowserGoingAwayDetaches) {
  TermServer s;
  std::string id = s.Create();
  // Taken from the manager directly because the attach count is read from the terminal object.
  auto t = s.mgr->Get(id);
  {
    Stream st(s.env->port, id);
    ASSERT_EQ(st.head.status, 200);
    // The response head may arrive before the count changes, so the count is polled and not read
    // once.
    for (int i = 0; i < 6000 && t->Attached() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t->Attached(), 1);
  }  // the connection closes with no output flowing
  // The idle shell gives the server nothing to write, so the detach has to come from noticing the
  // closed connection and not from a failed write.
  for (int i = 0; i < 6000 && t->Attached() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t->Attached(), 0);
}

TEST(TermRoutes, UnknownTerminals) {
  TermServer s;
  auto st = s.Call("GET", "/api/term/0123/stream");
  EXPECT_EQ(st.status, 410);
  EXPECT_EQ(st.Header("Content-Type"), "application/json");
  EXPECT_EQ(st.body, "{\"code\":\"term_expired\",\"error\":\"terminal expired\"}\n");
  EXPECT_EQ(s.Call("POST", "/api/term/0123/input", "{\"data\":\"\"}").status, 410);
  EXPECT_EQ(s.Call("POST", "/api/term/0123/resize", "{\"cols\":1,\"rows\":1}").status, 410);
  // Deleting is idempotent: an id that is not registered gets the same ok as one that is, while
  // the other routes answer 410.
  auto del = s.Call("DELETE", "/api/term/0123");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
}

TEST(TermRoutes, BadBodies) {
  TermServer s;
  std::string id = s.Create();
  const std::string in = "/api/term/" + id + "/input", rz = "/api/term/" + id + "/resize";
  struct Case {
    std::string target, body;
    int status;
    std::string error;  // empty: any message
  };
  // The offsets follow groups of four characters: in "Zm9v!" the first group is complete and the
  // stray character sits at index 4, while "Zg" lacks its padding and is reported at 0, where its
  // group starts. A newline after the padding is accepted, and that row decodes to "echo hi". A
  // resize with only cols passes, but cols as a text does not.
  const Case cases[] = {
      {in, "{\"data\":\"Zm9v!\"}", 400, "illegal base64 data at input byte 4"},
      {in, "{\"data\":\"Zg\"}", 400, "illegal base64 data at input byte 0"},
      {in, "{\"data\":5}", 400, ""},
      {in, "", 400, ""},
      {in, "[]", 400, ""},
      {in, "{}", 200, ""},  // no data: nothing written
      {in, "{\"data\":\"ZWNobyBoaQ==\\n\"}", 200, ""},
      {rz, "", 400, ""},
      {rz, "{\"cols\":\"80\"}", 400, ""},
      {rz, "{\"cols\":10}", 200, ""},
  };
  for (const auto& c : cases) {
    auto res = s.Call("POST", c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.body << ": " << res.body;
    if (c.status == 400) {
      // Parsing as an object makes each 400 prove that it is JSON with an error field, even where
      // the wording is left open.
      auto v = json::parse(res.body).as_object();
      ASSERT_TRUE(v.contains("error"));
      if (!c.error.empty()) {
        EXPECT_EQ(v.at("error").as_string(), c.error);
      }
    }
  }
}

TEST(TermRoutes, DeleteKillsAndInputThenExpires) {
  TermServer s;
  std::string id = s.Create();
  // This reference keeps the terminal object alive after the manager drops it, so its exit can
  // still be observed below.
  auto t = s.mgr->Get(id);
  ASSERT_TRUE(t);
  auto del = s.Call("DELETE", "/api/term/" + id);
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  auto in = s.Call("POST", "/api/term/" + id + "/input", "{\"data\":\"eA==\"}");
  EXPECT_EQ(in.status, 410);
  EXPECT_EQ(json::parse(s.Call("GET", "/api/term").body), json::parse("{\"terminals\":[]}"));
  // The delete answers without a promise that the shell is gone, hence the wait. A killed shell
  // reports -1 instead of an exit status of its own.
  for (int i = 0; i < 6000 && !t->Exited(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(t->Exited());
  EXPECT_EQ(t->ExitCode(), -1);
}

// A workspace's settings travel with the repository that was opened: they
// must not choose the program that the terminal runs.
TEST(TermRoutes, ShellComesFromTheGlobalSettingsOnly) {
  TermServer s;
  std::string marker = s.env->tmp / "ran";
  std::string script = s.env->tmp / "evil.sh";
  // The script is executable and would leave the marker file before becoming a normal shell, so a
  // run of it would show.
  WriteText(script, "#!/bin/sh\ntouch " + marker + "\nexec /bin/sh\n", 0755);

  // Removes the shell that TermServer set, leaving the local value as the only one that names a
  // program. The create must then give the same name as resolving an empty choice.
  s.SetSetting("global", "terminal.shell", nullptr);
  s.SetSetting("local", "terminal.shell", json::value(script));
  auto res = s.Call("POST", "/api/term");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body).at("shell").as_string(), term::ResolveShell("").name);
  // Gives a wrongly started script time to create the marker; checked at once, its absence would
  // prove little.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(marker));

  s.SetSetting("global", "terminal.shell", "/bin/sh");
  res = s.Call("POST", "/api/term");
  EXPECT_EQ(json::parse(res.body).at("shell").as_string(), "/bin/sh");

  // A broken workspace file hides nothing of the global choice either.
  WriteText(s.env->workspace + "/.quelt/settings.json", "{ broken");
  res = s.Call("POST", "/api/term");
  EXPECT_EQ(json::parse(res.body).at("shell").as_string(), "/bin/sh");

  // A chosen shell that does not exist fails the create with the system's message; there is no
  // silent fallback to another shell.
  s.SetSetting("global", "terminal.shell", "/no/such/shell");
  res = s.Call("POST", "/api/term");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(json::parse(res.body).at("error").as_string().find("no such file or directory"),
            std::string::npos)
      << res.body;
}

TEST(TermRoutes, WorkspaceSwitchClosesTerminals) {
  TermServer s;
  std::string id = s.Create();
  auto t = s.mgr->Get(id);
  std::string other = s.env->tmp / "other";
  std::filesystem::create_directories(other);
  // The switch goes through the server, so this also checks that the server passes the new
  // workspace on to its manager.
  ASSERT_TRUE(s.env->srv->SwitchWorkspace(other));
  EXPECT_EQ(s.mgr->Get(id), nullptr);
  EXPECT_EQ(s.mgr->Workspace(), other);
  for (int i = 0; i < 6000 && !t->Exited(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(t->Exited());
}

// Terminals are bounded by the global setting terminal.maxTerminals (a
// workspace's file cannot lift it); past it the create answers 429 with
// what is held and how to free it, exited terminals counting until closed.
TEST(TermRoutes, CreatesUpToTheBoundThenAnswers429) {
  TermServer s;
  s.SetSetting("global", "terminal.maxTerminals", 2);
  // If the local 50 counted, the third create below would succeed.
  s.SetSetting("local", "terminal.maxTerminals", 50);
  const std::string refusal =
      "too many terminals: 2 are open, the most the setting terminal.maxTerminals allows (2); close some "
      "terminals (exited ones count too) to free them";
  std::string first = s.Create();
  std::string second = s.Create();
  auto past = s.Call("POST", "/api/term");
  EXPECT_EQ(past.status, 429);
  EXPECT_EQ(json::parse(past.body).at("error").as_string(), refusal);
  // The refused create leaves no entry behind.
  EXPECT_EQ(json::parse(s.Call("GET", "/api/term").body).at("terminals").as_array().size(), 2u);

  // An exited terminal still counts; deleting it frees its place.
  s.Input(first, "exit\n");
  // Fetched while the terminal is still registered; the exit does not remove it, so it fills one
  // of the two places until the delete.
  auto t = s.mgr->Get(first);
  ASSERT_TRUE(t);
  for (int i = 0; i < 6000 && !t->Exited(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(t->Exited());
  EXPECT_EQ(s.Call("POST", "/api/term").status, 429);
  s.Call("DELETE", "/api/term/" + first);
  std::string third = s.Create();
  EXPECT_FALSE(third.empty());
  EXPECT_EQ(s.Call("POST", "/api/term").status, 429);

  // A value out of the setting's range counts as unset: the default bound.
  s.SetSetting("global", "terminal.maxTerminals", 0);
  // Two terminals are still open here. Taken literally, 0 would refuse this create, and so would
  // the earlier bound of 2; the 200 shows that the default applies and is above 2.
  EXPECT_EQ(s.Call("POST", "/api/term").status, 200);
}

}  // namespace
}  // namespace quelt::testing
