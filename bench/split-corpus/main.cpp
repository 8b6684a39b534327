// bench_split_corpus FILE: the statements the native import's splitter
// gives for the script FILE, each followed by a line of "\x01--8<--". The
// data of each COPY ... FROM STDIN is read on as the import reads it. Where
// the splitter stops with an error (a psql meta-command the import refuses,
// text the server's scanner rejects), the error stands in place of the
// statement ("ERROR: ...") and the splitting goes on after the first line,
// from the error's line on, that holds a ";", so that the rest of the
// script is compared too.
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "db/dump/import.h"
#include "db/pg/splitsql.h"

using namespace quelt::db;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_split_corpus FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();
  const std::regex lineOf("line (\\d+)");
  for (int round = 0; round < 10000; round++) {
    ScriptReader reader{std::string_view(text)};
    ScriptSplitter splitter(reader);
    for (;;) {
      auto next = splitter.Next();
      if (!next) {
        const std::string m = next.error().Message();
        std::printf("ERROR: %s\n\x01--8<--\n", m.c_str());
        std::smatch found;
        if (!std::regex_search(m, found, lineOf)) return 0;
        const int line = std::stoi(found[1]);
        size_t pos = 0;
        for (int l = 1; l < line && pos != std::string::npos; l++)
          if ((pos = text.find('\n', pos)) != std::string::npos) pos++;
        const size_t semi = pos == std::string::npos ? pos : text.find(';', pos);
        const size_t eol = semi == std::string::npos ? semi : text.find('\n', semi);
        if (eol == std::string::npos) return 0;
        // The lines before stay (blank), so that later errors name the
        // script's own lines.
        size_t dropped = 0;
        for (size_t i = 0; i <= eol; i++) dropped += text[i] == '\n';
        text = std::string(dropped, '\n') + text.substr(eol + 1);
        break;
      }
      if (!*next) return 0;
      std::printf("%s\n\x01--8<--\n", (*next)->text.c_str());
      if (auto step = JudgeStatement(**next); step && step->copyFromStdin) {
        CopyReader data(reader);
        char buf[64 * 1024];
        while (data.Read(buf, sizeof buf).value_or(0) > 0) {
        }
      }
    }
  }
  return 0;
}
