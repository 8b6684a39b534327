// Comments and trailing commas are blanked, never removed, so a decoder's
// byte offset (and so its line and column) points into the original text.
#include "config/jsonc.h"

#include "base/ascii.h"

namespace quelt::config {
namespace {

enum class State { Normal, String, Escape, LineComment, BlockComment };

void BlankComments(std::string& s) {
  State st = State::Normal;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (st) {
      case State::Normal:
        if (c == '"') {
          st = State::String;
        } else if (c == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
          st = s[i + 1] == '/' ? State::LineComment : State::BlockComment;
          s[i] = s[i + 1] = ' ';
          ++i;
        }
        break;
      case State::String:
        if (c == '"')
          st = State::Normal;
        else if (c == '\\')
          st = State::Escape;
        break;
      case State::Escape:
        // Only the one character after a backslash matters here: it keeps an escaped quote from
        // ending the string.
        st = State::String;
        break;
      case State::LineComment:
        if (c == '\n')
          st = State::Normal;
        else
          s[i] = ' ';
        break;
      case State::BlockComment:
        if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          s[i] = s[i + 1] = ' ';
          ++i;
          st = State::Normal;
        } else if (c != '\n') {
          s[i] = ' ';
        }
        break;
    }
  }
}

void BlankTrailingCommas(std::string& s) {
  State st = State::Normal;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (st == State::String) {
      if (c == '"')
        st = State::Normal;
      else if (c == '\\')
        st = State::Escape;
      continue;
    }
    if (st == State::Escape) {
      st = State::String;
      continue;
    }
    if (c == '"') {
      st = State::String;
    } else if (c == ',') {
      size_t j = i + 1;
      while (j < s.size() && base::IsBlankOrNewline(s[j])) ++j;
      // A comma with nothing after it stays, so the decoder reports it.
      if (j < s.size() && (s[j] == ']' || s[j] == '}')) s[i] = ' ';
    }
  }
}

}  // namespace

std::string StripJSONC(std::string_view text) {
  std::string out(text);
  BlankComments(out);
  BlankTrailingCommas(out);
  return out;
}

}  // namespace quelt::config
