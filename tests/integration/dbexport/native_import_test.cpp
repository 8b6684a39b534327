// The native import: statement splitting, COPY data from the script, and
// the one transaction around it all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "db/session/engine.h"
#include "db/dump/import.h"
#include "db/dump/tools.h"
#include "fixture.h"

namespace quelt::db {
namespace {

using quelt::testing::TempDir;
using quelt::testing::WriteText;
using testing::Databases;
using testing::Sql;

// The statements Next gives for a script, or "error: ..." last. The data
// of a COPY FROM STDIN is read on as the import reads it. *scanned, when
// given, gets how many bytes the splitter's scanner was given.
std::vector<std::string> Split(const std::string& script, size_t buffer, size_t* scanned = nullptr) {
  TempDir dir;
  WriteText(dir / "s.sql", script);
  int fd = ::open((dir / "s.sql").c_str(), O_RDONLY);
  ScriptReader reader(fd, buffer);
  ScriptSplitter sp(reader);
  std::vector<std::string> out;
  for (;;) {
    auto n = sp.Next();
    if (!n) {
      out.push_back("error: " + n.error().Message());
      break;
    }
    if (!*n) break;
    out.push_back((*n)->text);
    if (auto step = JudgeStatement(**n); step && step->copyFromStdin) {
      CopyReader data(reader);
      char buf[256];
      while (data.Read(buf, sizeof buf).value_or(0) > 0) {
      }
    }
  }
  if (scanned) *scanned = sp.ScannedBytes();
  ::close(fd);
  return out;
}

using V = std::vector<std::string>;

// The server's scanner decides where statements end; comments in front of
// and after a statement are left out, those inside it stay.
TEST(ScriptSplitter, Cases) {
  struct Case {
    const char* name;
    std::string script;
    V want;
  };
  std::string long_tag = "$" + std::string(63, 't') + "$";
  std::string tag64 = "$" + std::string(64, 't') + "$";
  std::string big(200000, 'x');
  std::vector<Case> cases = {
      {"two semicolons", "select 1;;select 2", {"select 1", "select 2"}},
      {"quotes and comments hide semicolons",
       "select ';''x' ; select \"a;\"\"b\"; select $$;$$; select 1 -- c;\n + 2; select 3 /* a; /* b; */ c; */ + 4;",
       {"select ';''x'", "select \"a;\"\"b\"", "select $$;$$", "select 1 -- c;\n + 2",
        "select 3 /* a; /* b; */ c; */ + 4"}},
      {"named tag holding the empty tag", "create function f() returns int as $f$ select $$;$$; $f$ language sql; x",
       {"create function f() returns int as $f$ select $$;$$; $f$ language sql", "x"}},
      {"a tag never begins with a digit", "select $1$;$1$; y", {"select $1$", "$1$", "y"}},
      {"63 tag characters still make a tag", "select " + long_tag + ";" + long_tag + ";",
       {"select " + long_tag + ";" + long_tag}},
      {"longer tags too", "select " + tag64 + ";" + tag64 + "; y", {"select " + tag64 + ";" + tag64, "y"}},
      // psql meta-commands: those pg_dump writes (and that change nothing
      // the import relies on) are skipped, whole lines; all others are
      // refused, as is any inside a statement.
      {"meta-commands between statements",
       "\\set ON_ERROR_STOP on\n\\restrict k'ey ; x\nselect 1;\n\\.\n  \\unrestrict k'ey\nselect 2; \\restrict a\n",
       {"select 1", "select 2"}},
      {"\\if is refused", "select 1;\n\\if false\ndrop table t;\n\\endif\n",
       {"select 1", "error: import: psql command \\if at line 2 is not supported"}},
      {"\\set of anything else", "\\set ON_ERROR_STOP off\n",
       {"error: import: psql command \\set at line 1 is not supported"}},
      {"after a statement on its line", "select 1; \\gset\n", {"select 1", "error: import: psql command \\gset at line 1 "
                                                                              "is not supported"}},
      {"an indented backslash is a meta-command too", "select 1;\n  \\x;",
       {"select 1", "error: import: psql command \\x; at line 2 is not supported"}},
      {"a meta-command inside a statement", "select 1;\nselect\n\\restrict x\n1;",
       {"select 1", "error: import: psql command \\restrict at line 3 is not supported"}},
      {"an escaped semicolon", "\n\nselect 1 \\; select 2;",
       {"error: import: psql command \\; at line 3 is not supported"}},
      {"backslashes in quotes, comments and bodies are no meta-commands",
       "select E'\\\\x', '\\y' /* \\z */, $$\\w$$; -- \\v\nselect 2;",
       {"select E'\\\\x', '\\y' /* \\z */, $$\\w$$", "select 2"}},
      {"last statement without semicolon", "select 1;\nselect 2 -- end\n\n", {"select 1", "select 2"}},
      {"crlf lines", "select 1;\r\n-- note\r\nselect 2;\r\n", {"select 1", "select 2"}},
      {"only comments and blanks", "  -- a\n/* b */\n\n", {}},
      {"unterminated block comment", "select 1; select 2 /* open",
       {"select 1", "error: unterminated block comment at the end of the script"}},
      {"connect is refused", "select 1;\n\\connect other\nselect 2;",
       {"select 1", "error: import: psql command \\connect at line 2 is not supported: an import runs against one"
                    " database"}},
      {"\\c too", "\\c other",
       {"error: import: psql command \\c at line 1 is not supported: an import runs against one database"}},
      // A UTF-8 byte-order mark begins no statement; only in front of the
      // script is it no text of it.
      {"a byte-order mark in front", "\xEF\xBB\xBF" "create table a (x int);\nselect 'a\xEF\xBB\xBF';",
       {"create table a (x int)", "select 'a\xEF\xBB\xBF'"}},
      {"a byte-order mark further on", "select 1;\xEF\xBB\xBFselect 2;", {"select 1", "\xEF\xBB\xBFselect 2"}},
      {"an open quote fails its statement", "select 1;\nselect 'abc;",
       {"select 1", "error: statement 2 (line 2): unterminated quoted string at or near \"'abc;\""}},
      {"junk the scanner rejects", "select 1;\n\nselect 1e;", {"select 1", "error: statement 2 (line 3): "
                                                                         "trailing junk after numeric literal at or near \"1e\""}},
      // An error is named at the statement that holds it.
      {"junk before a NUL byte", "select 1e ;\nselect '" + std::string(1, '\0') + "';",
       {"error: statement 1 (line 1): trailing junk after numeric literal at or near \"1e\""}},
      {"a bad escape of an E'' string", "select 1;\nselect E'\\uD83Dx';",
       {"select 1", "error: statement 2 (line 2): invalid Unicode surrogate pair at or near \"x\""}},
      {"escape string", "insert into t values (E'it\\'s;fine');\nselect e'\\\\';select 2;",
       {"insert into t values (E'it\\'s;fine')", "select e'\\\\'", "select 2"}},
      // What a hand lexer got wrong: an E'' string continued on the next
      // line keeps taking escapes, and a routine named begin opens no body.
      {"continued escape string", "select E''\n'\\' , ' ; commit ; select 1 --';\nselect 2;",
       {"select E''\n'\\' , '", "commit", "select 1 --';\nselect 2"}},
      {"a routine named begin", "create function begin() returns int language sql return 1; commit; end;",
       {"create function begin() returns int language sql return 1", "commit", "end"}},
      {"sql function body", "create function f() returns int language sql\nbegin atomic\n select 1;\n"
                            " select case when true then 2 end;\nend;\ncommit;",
       {"create function f() returns int language sql\nbegin atomic\n select 1;\n"
        " select case when true then 2 end;\nend",
        "commit"}},
      {"begin atomic outside a routine", "create view vba as select begin atomic from (select 1 as begin) s;"
                                         " create table t2(x int);",
       {"create view vba as select begin atomic from (select 1 as begin) s", "create table t2(x int)"}},
      {"a statement longer than the window", "select '" + big + "'; select 2", {"select '" + big + "'", "select 2"}},
  };
  for (size_t buffer : {size_t(128), ScriptReader::kBufferSize}) {
    for (const auto& tc : cases) EXPECT_EQ(Split(tc.script, buffer), tc.want) << tc.name << " (buffer " << buffer << ")";
  }
}

// A statement ends with its last token, whatever kind that is: the text
// sent runs through it, before the comment that follows it (which makes
// the splitter read the statement's tokens) and the ";".
TEST(ScriptSplitter, EveryKindOfTokenEndsAStatement) {
  const std::string last[] = {
      "U&'caf\\00e9'",    "u&'x'",        "U&'a!00e9' UESCAPE '!'", "U&'\\+01F600'",  "U&\"d\\0061t\"",
      "U&\"a\"\"b\"",     "u&\"x\"",      "E'x\\''",                "e'\\\\'",         "$$a;b$$",
      "$t$x$t$",          "B'101'",       "X'ff'",                  "'a''b'",          "'a'\n  'b'",
      "U&'a'\n  'b'",     "1.5",          "12",                     "1e5",             ".5",
      "1.",               "\"Ab\"",       "ident",                  "$1",              "a[1]",
      "(1)",              "a <>",         "1::int[]",               "x @-@",           "n'x'",
  };
  for (const auto& tok : last) {
    for (const std::string& after : {std::string(" -- tail\n;"), std::string("/* c */;"), std::string(";")}) {
      const std::string stmt = "select " + tok;
      // A statement the splitter reads by its tokens (a judged first word
      // or a comment), and the last one of the script without ";".
      const V want = {stmt, "create view w as select " + tok, stmt};
      EXPECT_EQ(Split(stmt + after + "create view w as select " + tok + after + stmt + "\n", 128), want)
          << tok << after;
    }
  }
}

// What follows a COPY FROM STDIN on its line is read after the COPY's
// data, as psql reads it: its statements come next, and one it leaves
// open goes on after the data.
TEST(ScriptSplitter, TheRestOfACopyLineComesAfterItsData) {
  struct Case {
    const char* name;
    std::string script;
    V want;
  } cases[] = {
      {"a statement after the COPY", "copy t from stdin; insert into t values (99, 'after');\n1\tx\n\\.\nselect 2;",
       {"copy t from stdin", "insert into t values (99, 'after')", "select 2"}},
      {"two COPYs on one line", "copy a from stdin; copy b from stdin; select 3;\n1\n\\.\n2\n\\.\nselect 4;",
       {"copy a from stdin", "copy b from stdin", "select 3", "select 4"}},
      {"a statement left open", "copy t from stdin; select\n1\n\\.\n2;", {"copy t from stdin", "select\n2"}},
      {"a comment", "copy t from stdin; -- data follows\n1\n\\.\nselect 2;", {"copy t from stdin", "select 2"}},
      {"no data at the end of the script", "copy t from stdin; select 1;", {"copy t from stdin", "select 1"}},
      {"data to the end of the script", "copy t from stdin; select 1;\n1\n2", {"copy t from stdin", "select 1"}},
  };
  for (size_t buffer : {size_t(128), ScriptReader::kBufferSize})
    for (const auto& c : cases) EXPECT_EQ(Split(c.script, buffer), c.want) << c.name << " (buffer " << buffer << ")";
}

// Where the splitter stopped, the importer reads a COPY's data on; the
// splitter then splits the text after it afresh. Each COPY block costs it
// about what it reads up to the next one, not a whole window: the bytes its
// scanner is given stay within a bound per byte of the script, however many
// small COPY blocks there are (a 64 KiB window after each would be some
// hundred times the script here).
TEST(ScriptSplitter, ScansASmallCopyBlockOnlyAFewTimes) {
  for (int blocks : {50, 400}) {
    std::string script = "create table t (a int, b text);\n";
    V want = {"create table t (a int, b text)"};
    for (int i = 0; i < blocks; i++) {
      for (int k = 0; k < 3; k++) {
        std::string insert = "insert into t values (" + std::to_string(i) + ", 'row; ''" + std::to_string(k) + "')";
        script += insert + ";\n";
        want.push_back(insert);
      }
      // Data that the scanner would read otherwise than as lines.
      script += "copy t (a, b) from stdin;\n1\t$$ it's /* x\n2\t;\n\\.\n";
      want.push_back("copy t (a, b) from stdin");
    }
    for (size_t buffer : {size_t(128), ScriptReader::kBufferSize}) {
      size_t scanned = 0;
      EXPECT_EQ(Split(script, buffer, &scanned), want) << blocks << " blocks (buffer " << buffer << ")";
      EXPECT_LE(scanned, 16 * script.size()) << blocks << " blocks of " << script.size() << " bytes (buffer " << buffer
                                            << ")";
    }
  }
}

// The scanner rejects a window cut inside a number's exponent or an
// escape of an E'' string, which the text after the cut completes: the
// splitter then looks further instead of failing the statement.
TEST(ScriptSplitter, ATokenCutByTheWindowIsNoError) {
  struct Script {
    std::string text;
    V want;
  };
  std::vector<Script> scripts;
  // The first window (64 KiB) ends inside the token.
  const size_t window = 64 * 1024;
  const std::pair<std::string, std::string> cuts[] = {{"select 1e", "5"},
                                                      {"select 1.5e+", "3"},
                                                      {"select E'\\uD83D", "\\uDE00'"},
                                                      {"select E'\\uD8", "3D\\uDE00'"},
                                                      {"select E'\\U0001F6", "00'"}};
  for (const auto& [before, after] : cuts) {
    const std::string pad = "select '" + std::string(window - before.size() - 100, 'p') + "'";
    std::string text = pad + ";\n";
    text.resize(window - before.size(), ' ');
    scripts.push_back({text + before + after + ";\nselect 2;\n", {pad, before + after, "select 2"}});
  }
  // The windows after COPY blocks end at many places of the statements.
  const std::string stmt = "select 1.5e+3, 2e5, E'\\uD83D\\uDE00\\U0001F600\\u00e9'";
  Script copies;
  for (int i = 0; i < 300; i++) {
    copies.text += "copy t from stdin;\n\\.\n";
    copies.want.push_back("copy t from stdin");
    for (int k = 0; k < 1 + i % 37; k++) {
      copies.text += stmt + std::string(static_cast<size_t>(k % 5), ' ') + ";\n";
      copies.want.push_back(stmt);
    }
  }
  scripts.push_back(copies);
  for (size_t buffer : {size_t(128), ScriptReader::kBufferSize})
    for (const auto& sc : scripts) EXPECT_EQ(Split(sc.text, buffer), sc.want) << sc.want[1] << " (buffer " << buffer << ")";
}

class NativeImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_PG();
    db_ = dbs_.Create("imp");
  }
  base::Status Run(const std::string& script) {
    std::string p = dir_ / "script.sql";
    WriteText(p, script);
    return NativeImport(engine_, base::Context(), p, db_);
  }
  Databases dbs_;
  Engine engine_;
  TempDir dir_;
  config::Connection db_;
};

TEST_F(NativeImportTest, FailingStatementRollsBackEverything) {
  auto st = Run("create table t1 (a int);\n\ninsert into t1 values (1);;\ninsert into nope values (1);\ncreate table t2 ();");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("statement 3 (line 4): ERROR: relation \"nope\" does not exist", 0), 0u)
      << st.error().Message();
  ASSERT_NE(st.error().Cause(), nullptr);  // the server's error stays inspectable
  EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname in ('t1', 't2')"), "0");
}

// A script that ends the import's transaction (or starts one) is refused
// before any of it runs: a sequence, which no rollback resets, stays unused.
TEST_F(NativeImportTest, TransactionControlIsRefusedBeforeAnythingRuns) {
  struct Case {
    std::string script;
    std::string want;  // the start of the message
  };
  const std::string tail = " is not allowed in an import: the whole script runs as one transaction";
  const std::vector<Case> cases = {
      {"select nextval('seq');\ncreate table a (x int);\ncommit;\ncreate table b (x int);\nselect 1/0;",
       "statement 3 (line 3): COMMIT" + tail},
      {"select nextval('seq');\n\n-- a comment; begin\n  BEGIN;\ncreate table a ();", "statement 2 (line 4): BEGIN" + tail},
      {"select nextval('seq'); create table a ();\nend;", "statement 3 (line 2): END" + tail},
      {"select nextval('seq');\ncommit and chain;", "statement 2 (line 2): COMMIT AND CHAIN" + tail},
      {"select nextval('seq');\nstart transaction;", "statement 2 (line 2): START TRANSACTION" + tail},
      {"select nextval('seq');\nrollback;", "statement 2 (line 2): ROLLBACK" + tail},
      {"select nextval('seq');\nabort;", "statement 2 (line 2): ABORT" + tail},
      {"select nextval('seq');\nprepare transaction 'q';", "statement 2 (line 2): PREPARE TRANSACTION" + tail},
      {"select nextval('seq');\ncommit prepared 'q';", "statement 2 (line 2): COMMIT PREPARED" + tail},
      {"select nextval('seq');\nrollback prepared 'q';", "statement 2 (line 2): ROLLBACK PREPARED" + tail},
      // Lines are counted through COPY data and multi-line literals.
      {"create table a (x text);\ncopy a from stdin;\ncommit;\nbegin\n\\.\nselect nextval('seq'),\n'x\ny';\ncommit;",
       "statement 4 (line 9): COMMIT" + tail},
  };
  ASSERT_EQ(Sql(db_, "create sequence seq"), "");
  for (const auto& c : cases) {
    auto st = Run(c.script);
    ASSERT_FALSE(st) << c.script;
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
    EXPECT_EQ(Sql(db_, "select is_called::text from seq"), "false") << c.script;
    EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname in ('a', 'b')"), "0") << c.script;
  }
}

// Texts that a hand lexer reads otherwise than the server: each would end
// the import's transaction half way. Whatever the script, nothing of it may
// be left committed, which a separate connection checks.
TEST_F(NativeImportTest, TricksThatEndTheTransactionCommitNothing) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // the start of the message (statement 1 is the nextval)
  };
  const std::string commit = "COMMIT is not allowed in an import";
  const std::string scs = "a script that turns standard_conforming_strings off (or resets it) cannot be imported";
  const std::vector<Case> cases = {
      {"an E'' string continued on the next line",
       "create table a (x int);\nselect E''\n'\\' , ' ; commit ; select 1 --';\nselect 1/0;",
       "statement 4 (line 4): " + commit},
      {"a routine named begin", "create table a (x int);\ncreate function begin() returns int language sql return 1; "
                                "commit; end;\nselect 1/0;",
       "statement 4 (line 3): " + commit},
      {"standard strings off", "set standard_conforming_strings = off;\ncreate table a (x int);\n"
                               "select 'a\\' ; commit ; select 1 --';",
       "statement 2 (line 2): " + scs},
      {"standard strings false", "create table a (x int);\nSET LOCAL Standard_Conforming_Strings TO false;",
       "statement 3 (line 3): " + scs},
      {"standard strings 0", "create table a (x int);\nset session standard_conforming_strings = 0;",
       "statement 3 (line 3): " + scs},
      {"standard strings reset", "create table a (x int);\nreset standard_conforming_strings;",
       "statement 3 (line 3): " + scs},
      {"everything reset", "create table a (x int);\nreset all;", "statement 3 (line 3): " + scs},
      {"standard strings to default", "create table a (x int);\nset standard_conforming_strings to default;",
       "statement 3 (line 3): " + scs},
      // The server folds a setting's name, quoted or not.
      {"standard strings named in capitals", "create table a (x int);\nSET \"STANDARD_CONFORMING_STRINGS\" = off;",
       "statement 3 (line 3): " + scs},
      {"standard strings reset in capitals", "create table a (x int);\nreset \"Standard_Conforming_Strings\";",
       "statement 3 (line 3): " + scs},
      // set_config turns it off as well, wherever the call stands.
      {"standard strings off through set_config",
       "select set_config('standard_conforming_strings', 'off', false);\ncreate table a (x int);\n"
       "select 'a\\'' ; commit ; select '\\'';\n",
       "statement 2 (line 2): " + scs},
      {"set_config deep in a statement", "create table a (x int);\ninsert into a with s as (select 1 from (select\n"
                                         "PG_CATALOG.SET_CONFIG('Standard_Conforming_Strings'::text, 'no', true)) q)\n"
                                         "select 1 from s;",
       "statement 3 (line 3): " + scs},
      {"set_config of a computed setting", "create table a (x int);\nselect set_config(lower('STANDARD_'\n"
                                           "|| 'CONFORMING_STRINGS'), 'off', false);",
       "statement 3 (line 3): " + scs},
      {"set_config to a computed value", "create table a (x int);\nvalues (set_config('standard_conforming_strings', "
                                         "'o' || 'ff', false));",
       "statement 3 (line 3): " + scs},
      {"transaction control that does not parse", "create table a (x int);\ncommit and chain and chain;",
       "statement 3 (line 3): cannot check this statement: syntax error"},
  };
  ASSERT_EQ(Sql(db_, "create sequence seq"), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Run("select nextval('seq');\n" + c.script);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
    EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname = 'a'"), "0");
    EXPECT_EQ(Sql(db_, "select count(*) from pg_proc where proname = 'begin'"), "0");
    EXPECT_EQ(Sql(db_, "select count(*) from pg_prepared_xacts"), "0");
  }
  // The pre-check refused them all before anything ran: no sequence value
  // was taken.
  EXPECT_EQ(Sql(db_, "select is_called::text from seq"), "false");
}

// What a dump writes, and settings that leave standard strings on, pass.
TEST_F(NativeImportTest, SettingsThatKeepStandardStringsRun) {
  auto st = Run(
      "SELECT pg_catalog.set_config('search_path', '', false);\n"
      "SET standard_conforming_strings = on;\n"
      "select set_config('STANDARD_CONFORMING_STRINGS', 'on', false), set_config('application_name', 'x', true);\n"
      "create table public.a (x text);\ninsert into public.a values ('a\\b');\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Sql(db_, "select x from a"), "a\\b");
}

// psql meta-commands that the import does not carry out would make the
// script mean something else than under psql (a block skipped by \if, data
// that \copy or a file that \i brings in): the script is refused before
// any of it runs. Those a dump writes and that change nothing are taken.
TEST_F(NativeImportTest, PsqlCommandsAreJudgedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // the error; empty: success
  };
  const std::vector<Case> cases = {
      {"\\if", "create table a (x int);\n\\if false\ndrop table keep;\n\\endif\n",
       "import: psql command \\if at line 2 is not supported"},
      {"\\copy", "create table a (x int);\n\\copy keep from 'keep.csv'\n",
       "import: psql command \\copy at line 2 is not supported"},
      {"\\i", "create table a (x int);\n\n\\i more.sql\n", "import: psql command \\i at line 3 is not supported"},
      {"\\ir after COPY data", "create table a (x int);\ncopy a from stdin;\n1\n\\.\n\\ir more.sql\n",
       "import: psql command \\ir at line 5 is not supported"},
      {"\\gexec ending a statement", "create table a (x int);\nselect 'drop table keep' \\gexec\n",
       "import: psql command \\gexec at line 2 is not supported"},
      {"\\connect", "create table a (x int);\n\n\\connect other\n",
       "import: psql command \\connect at line 3 is not supported: an import runs against one database"},
      {"a byte-order mark", "\xEF\xBB\xBF" "create table a (x int);\n", ""},
      {"what pg_dump writes", "\\restrict Ab3'x\nSET standard_conforming_strings = on;\ncreate table a (x int);\n"
                              "COPY a (x) FROM stdin;\n1\n\\.\n\n\\unrestrict Ab3'x\n",
       ""},
      {"ON_ERROR_STOP", "\\set ON_ERROR_STOP on\ncreate table a (x int);\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Sql(db_, "drop table if exists a; drop table if exists keep; create table keep (x int)");
    auto st = Run(c.script);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname = 'a'"), "1");
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname = 'a'"), "0");
    EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname = 'keep'"), "1");
  }
}

// BEGIN ATOMIC opens a body only in CREATE FUNCTION / PROCEDURE; as names
// elsewhere, the statement still ends at its semicolon.
TEST_F(NativeImportTest, BeginAtomicOnlyOpensARoutineBody) {
  auto st = Run(
      "create view vba as select begin atomic from (select 1 as begin) s; create table t2(x int);\n"
      "create or replace procedure p() language sql\nbegin atomic\n  insert into t2 values (1);\n"
      "  insert into t2 select case when atomic = 1 then 2 end from vba;\nend;\ncall p();\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Sql(db_, "select atomic from vba"), "1");
  EXPECT_EQ(Sql(db_, "select string_agg(x::text, ',' order by x) from t2"), "1,2");
}

// An import reads its input more than once (the archive sniff, the check,
// the run): a pipe is refused at once, and no open waits for its writer,
// which opens it once as a shell's redirection does.
TEST_F(NativeImportTest, APipeIsRefusedAtOnce) {
  std::string fifo = dir_ / "script.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);  // the writer may find the reader gone
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    std::string text = "create table a (x int);\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
  });
  std::promise<std::pair<std::string, std::string>> result;
  auto done = result.get_future();
  std::thread importer([&] {
    auto sniff = IsCustomArchive(fifo);  // what the import route asks first
    auto st = NativeImport(engine_, base::Context(), fifo, db_);
    result.set_value({sniff ? "no error" : sniff.error().Message(), st ? "no error" : st.error().Message()});
  });
  const bool finished = done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  // Whoever still waits on the pipe gets a partner, and the reader an end.
  int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
  writer.join();
  importer.join();
  if (r >= 0) ::close(r);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(finished) << "the import of a pipe did not end";
  auto [sniff, native] = done.get();
  const std::string want = fifo + ": not a regular file (an import reads its input more than once";
  EXPECT_EQ(sniff.rfind(want, 0), 0u) << sniff;
  EXPECT_EQ(native.rfind(want, 0), 0u) << native;
  EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname = 'a'"), "0");
}

// Savepoints, and BEGIN / COMMIT / END that are no statements of the
// script's own (inside bodies, CASE, COPY data), are accepted.
TEST_F(NativeImportTest, SavepointsAndBodiesAreNoTransactionControl) {
  auto st = Run(
      "create table a (x text);\n"
      "savepoint s;\ncreate table gone ();\nrollback to savepoint s;\nrelease s;\n"
      "do $$ begin insert into a values ('do'); end $$;\n"
      "create function f() returns int language plpgsql as $f$ begin return 1; end $f$;\n"
      "create function g(i int) returns text language sql\nbegin atomic\n"
      "  select case when i > 0 then 'pos' else 'neg' end;\nend;\n"
      "copy a from stdin;\ncommit;\nbegin\n\\.\n"
      "insert into a values (E'it\\'s;fine'), (g(f()));\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Sql(db_, "select string_agg(x, '|' order by x) from a"), "begin|commit;|do|it's;fine|pos");
  EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname = 'gone'"), "0");
}

// Plain statements travel in batches; the failing one is still named by
// its own number, wherever it stands among the others.
TEST_F(NativeImportTest, TheFailingStatementOfABatchIsNamed) {
  std::string many;
  for (int i = 0; i < 1200; i++) many += "insert into t values (" + std::to_string(i) + ");\n";
  std::string data;
  for (int i = 0; i < 1100; i++) data += std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string script;
    const char* want;  // the error's start; empty: success
    const char* rows;  // rows of t afterwards
  } cases[] = {
      {"first of a batch", "create table t (a int);\ninsert into t values ('x');\ninsert into t values (1);",
       "statement 2 (line 2): ERROR: invalid input syntax for type integer", "0"},
      {"deep in a long run", "create table t (a int);\n" + many + "select 1/0;\n" + many,
       "statement 1202 (line 1202): ERROR: division by zero", "0"},
      {"after a line comment", "create table t (a int); -- made\ninsert into t values (1) -- one\n;\nselect nope;",
       "statement 3 (line 4): ERROR: column \"nope\" does not exist", "0"},
      {"after a statement that goes alone",
       "create table t (a int);\n/* lead */ insert into t values (1);\nsavepoint s;\ninsert into t values ('y');",
       "statement 4 (line 4): ERROR: invalid input syntax for type integer", "0"},
      // The lines of COPY data count, as the script's lines.
      {"after COPY data", "create table t (a int);\ncopy t from stdin;\n" + data + "\\.\n\n" + many + "select 1/0;",
       "statement 1203 (line 2305): ERROR: division by zero", "0"},
      {"a failing COPY", "create table t (a int);\n\n" + many + "copy t from stdin;\n" + data + "x\n\\.\n",
       "statement 1202 (line 1203): ERROR: invalid input syntax for type integer", "0"},
      // Statements whose last tokens are quoted bodies or follow comments
      // share a message and are still cut where the script cuts them.
      {"after quoted bodies and comments",
       "create table t (a int);\ndo $$ begin perform 1; end $$;\nselect 1 /* c; */ + 1;\nselect E'a;b', 'c''d';\n"
       "select 1/0;",
       "statement 5 (line 5): ERROR: division by zero", "0"},
      {"all of them run", "create table t (a int);\n" + many + "select 1; -- trailing\n", "", "1200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Sql(db_, "drop table if exists t");
    auto st = Run(c.script);
    if (*c.want == 0) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
    }
    std::string n = Sql(db_, "select count(*) from pg_class where relname = 't'") == "1"
                        ? Sql(db_, "select count(*) from t")
                        : "0";
    EXPECT_EQ(n, c.rows);
  }
}

// A message holds 500 statements: the failing one is named by its own
// number on either side of each edge, whatever the results before it were.
TEST_F(NativeImportTest, TheFailingStatementIsNamedAtTheEdgesOfAMessage) {
  const char* kinds[] = {"select 1", "select where false", "do $$ begin end $$", "set local work_mem = '8MB'"};
  for (int failing : {500, 501, 1000, 1001}) {
    SCOPED_TRACE(failing);
    std::string script;
    for (int i = 1; i <= 1100; i++) script += (i == failing ? "select 1/0" : kinds[i % 4]) + std::string(";\n");
    auto st = Run(script);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind(fmt::format("statement {0} (line {0}): ERROR: division by zero", failing), 0),
              0u)
        << st.error().Message();
  }
}

// The import ends where `psql -1 -f` ends on the same script, with the
// same rows: statements after a COPY on its line run after its data, a
// statement ending in a Unicode-escaped string is whole, and a syntax
// error deep in a message is named at psql's line (each failing statement
// here is on one line, which psql names by the line it ends on).
TEST_F(NativeImportTest, AScriptEndsAsPsqlEndsIt) {
  const std::string psql = testing::PsqlPath();
  if (psql.empty()) GTEST_SKIP() << "psql is not installed";
  const std::string head = "create table t (id serial primary key, v text);\n";
  auto inserts = [](int n, const std::string& v) {
    std::string out;
    for (int i = 0; i < n; i++) out += "insert into t (v) values ('" + v + "');\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"a statement after a COPY on its line",
       head + "copy t (v) from stdin; insert into t (v) values ('after');\nx\ny\n\\.\ninsert into t (v) values ('z');\n"},
      {"two COPYs on one line", head + "copy t (v) from stdin; copy t (v) from stdin; insert into t (v) values ('c');\n"
                                       "a\n\\.\nb\n\\.\n"},
      {"a statement the COPY line leaves open",
       head + "copy t (v) from stdin; insert into t (v)\na\n\\.\nvalues ('open');\n"},
      {"Unicode escapes last", head + "insert into t (v) values (U&'caf\\00e9');\ncomment on table t is U&'caf\\00e9';\n"
                                      "create view w as select 11 as U&\"d\\0061t\";\n"
                                      "insert into t (v) select U&\"d\\0061t\"::text from w;\n"},
      {"a syntax error deep in a message", head + inserts(700, "a") + "insert into t (v) valuez ('bad');\n" +
                                               inserts(100, "b")},
      {"a syntax error after wide characters in a later message",
       head + inserts(600, "é€😀") + "select 'é€😀', 'x' 'y';\n" + inserts(10, "b")},
      {"a syntax error in the first statement of a message", head + inserts(499, "a") + "selec 1;\n" + inserts(5, "b")},
      {"an error while running, after a syntax-free message", head + inserts(520, "a") + "select 1/0;\n"},
      // A dump in another encoding says so at its head.
      {"a script in LATIN1", head + "set client_encoding = 'LATIN1';\ninsert into t (v) values ('caf\xe9');\n"},
      {"a syntax error after LATIN1 characters", head + "set client_encoding = 'LATIN1';\n" +
                                                    inserts(600, "\xe9\xe8\xe0") + "selec 1;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mine = dbs_.Create("mine");
    auto theirs = dbs_.Create("psql");
    const std::string path = dir_ / "case.sql";
    WriteText(path, c.script);
    auto st = NativeImport(engine_, base::Context(), path, mine);
    const auto ran = testing::RunPsql(psql, theirs, path);
    ASSERT_EQ(static_cast<bool>(st), ran.ok) << (st ? "" : st.error().Message()) << " / " << ran.error;
    if (!st) {
      const std::string msg = st.error().Message();
      EXPECT_NE(msg.find(fmt::format(" (line {}): ERROR: {} (SQLSTATE", ran.line, ran.error)), std::string::npos)
          << msg << " / psql: line " << ran.line << ": " << ran.error;
    }
    auto rows = [](const config::Connection& db) {
      if (Sql(db, "select to_regclass('t') is not null") != "t") return std::string("no table");
      return Sql(db, "select coalesce(string_agg(id || ':' || v, ',' order by id), '') || '|' || "
                     "coalesce(obj_description('t'::regclass), '') || '|' || coalesce((select string_agg(attname, ',') "
                     "from pg_attribute where attrelid = to_regclass('w') and attnum > 0), '') from t");
    };
    EXPECT_EQ(rows(mine), rows(theirs));
  }
}

// COPY data of many pieces, and none at all, arrives whole; the script
// goes on after it.
TEST_F(NativeImportTest, CopyDataOfManyPiecesOrNoneArrivesWhole) {
  const std::string table = "create table t (id int, v text);\ncopy t from stdin;\n";
  std::string data;
  for (int i = 0; i < 60000; i++) data += fmt::format("{}\t{:070}\n", i, i);  // about 4.5 MiB
  struct Case {
    const char* name;
    std::string script;
    const char* want;  // count, sum of ids, sum of lengths
  } cases[] = {
      {"many pieces", table + data + "\\.\ninsert into t values (-1, 'x');\n", "60001/1799969999/4200001"},
      {"many pieces to the end of the script", table + data, "60000/1799970000/4200000"},
      {"none before a statement", table + "\\.\ninsert into t values (1, 'a');\n", "1/1/1"},
      {"none at the end of the script", table, "0//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Sql(db_, "drop table if exists t");
    auto st = Run(c.script);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Sql(db_, "select count(*) || '/' || coalesce(sum(id)::text, '') || '/' || "
                       "coalesce(sum(length(v))::text, '') from t"),
              c.want);
  }
}

TEST_F(NativeImportTest, CopyDataArrivesUnchanged) {
  auto st = Run(
      "create table t (id int, v text, b bytea);\n"
      "COPY t (id, v, b) FROM STDIN;\n"
      "1\ttab\\there\\\\back\t\\\\x00ff\n"
      "2\t\\N\t\\N\n"
      "3\t; not a statement -- nor a comment\t\\\\x\n"
      "\\.\n"
      "insert into t values (4, 'after', null);\n"
      "copy t (id, v) from stdin; -- the rest of this line is dropped\n"
      "5\tlast\n"
      "6\tno terminator");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Sql(db_, "select string_agg(id || '=' || coalesce(v, 'NULL') || '/' || coalesce(encode(b, 'hex'), 'NULL'),"
                     " ',' order by id) from t"),
            "1=tab\there\\back/00ff,2=NULL/NULL,3=; not a statement -- nor a comment/,4=after/NULL,5=last/NULL,"
            "6=no terminator/NULL");
}

TEST_F(NativeImportTest, OnlyTheServerDecidesWhatIsCopyData) {
  // Text that looks like a COPY from standard input but copies out: the
  // rest of the script still runs as statements.
  auto st = Run("copy (select 'x from stdin' as stdin_log) to stdout;\ncreate table after_copy ();\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname = 'after_copy'"), "1");
  // A COPY from a server file is an ordinary statement (and fails here).
  st = Run("create table f (a int);\ncopy f from '/nonexistent/quelt-file';\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("statement 2 (line 2): ", 0), 0u) << st.error().Message();
}

TEST_F(NativeImportTest, BadCopyDataFailsTheStatement) {
  auto st = Run("create table t (id int);\ncopy t from stdin;\n1\nnot a number\n\\.\ncreate table later ();\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("statement 2 (line 2): ", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("invalid input syntax for type integer"), std::string::npos);
  EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname in ('t', 'later')"), "0");
}

TEST_F(NativeImportTest, TruncatedScriptsCommitNothing) {
  auto st = Run("create table t1 (a int);\ncreate table t2 (a int) /* cut off here");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unterminated block comment at the end of the script");
  st = Run("create table t1 (a int);\n\\connect elsewhere\ncreate table t2 (a int);\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname in ('t1', 't2')"), "0");
}

TEST_F(NativeImportTest, NulByteIsRefusedNotCutShort) {
  auto st = Run(std::string("create table a (x int);\ndrop table a\0, b;\n", 40));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "statement 2 (line 2): the statement holds a NUL byte");
}

TEST_F(NativeImportTest, EmptyScriptAndMissingFile) {
  EXPECT_TRUE(Run(""));
  EXPECT_TRUE(Run("-- nothing\n\n"));
  auto st = NativeImport(engine_, base::Context(), dir_ / "missing.sql", db_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + (dir_ / "missing.sql") + ": no such file or directory");
}

TEST_F(NativeImportTest, ReadOnlyConnectionChangesNothing) {
  db_.ReadOnly = true;
  auto st = Run("create table t (a int);");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("read-only transaction"), std::string::npos) << st.error().Message();
}

TEST_F(NativeImportTest, CancelStopsALongStatementAndRollsBack) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::string p = dir_ / "slow.sql";
  WriteText(p, "create table t (a int);\nselect pg_sleep(30);\n");
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = NativeImport(engine_, ctx, p, db_);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname = 't'"), "0");
}

TEST_F(NativeImportTest, CancelDuringCopyRollsBack) {
  std::string script = "create table t (a int, b text);\ncopy t from stdin;\n";
  for (int i = 0; i < 1500000; i++) script += fmt::format("{}\tsome text for row {}\n", i, i);
  script += "\\.\n";
  std::string p = dir_ / "big.sql";
  WriteText(p, script);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto st = NativeImport(engine_, ctx, p, db_);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("context canceled"), std::string::npos) << st.error().Message();
  EXPECT_EQ(Sql(db_, "select count(*) from pg_class where relname = 't'"), "0");
}

}  // namespace
}  // namespace quelt::db
