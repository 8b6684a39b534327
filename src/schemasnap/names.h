// File and directory names of a schema snapshot (the directory of each
// object kind is kinds.h's): the cleaning of catalogue names into file
// names that every file system accepts, and the allocator that keeps names unique per
// directory without regard to case. Object names come from the database, so
// nothing here may let a name climb out of the tree it is written into.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "schemasnap/kinds.h"

namespace quelt::schemasnap {

// A name that is safe as one path component: separators, reserved
// punctuation and control characters become "_", broken UTF-8 becomes
// U+FFFD, Windows device stems get "_" appended, a name of dots only has its
// dots replaced, and a name above 160 bytes is cut to 120 bytes (on a
// character boundary) plus "-" and the short hash of the original.
std::string SanitizeName(std::string_view name);

// Four lower-case hex characters: the first two bytes of SHA-256.
std::string ShortHash(std::string_view text);

// Keeps the names of one build unique per directory, case-insensitively.
class Allocator {
 public:
  // The name to use for `cleaned` (the result of sanitizeName of
  // `original`) in directory key `dir`, reserved from now on.
  std::string Allocate(const std::string& dir, const std::string& cleaned, std::string_view original);

 private:
  std::map<std::string, std::string> taken_;  // dir NUL lower(name) -> the exact name
};

// The name as a PostgreSQL identifier: bare when it is made of lower-case
// ASCII letters, "_" and (not first) digits and is not a key word the
// server's grammar refuses as a bare name (reserved and type/function-name
// key words: "order", "join"), else double-quoted with inner quotes
// doubled. Other key words ("name", "int") stay bare.
std::string QuoteIdent(std::string_view name);
// The name inside identifier quotes ("a""b" -> a"b); other text unchanged.
std::string UnquoteIdent(std::string_view text);

// True when a "/"-separated relative path names a place inside its root:
// not empty, not absolute, no empty, "." or ".." segment, no NUL or "\".
bool SafeRelPath(std::string_view path);

}  // namespace quelt::schemasnap
