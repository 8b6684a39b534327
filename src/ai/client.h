// The SQL assistant: writes one PostgreSQL statement from a request in plain
// language, repairs a failing statement, and explains an execution plan,
// each through exactly one request to the Anthropic Messages API.
//
// A Client is a value: the routes make a new one from the stored key and
// model for every HTTP request, it keeps nothing between calls and writes no
// files, so any number of calls may run at once.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "ai/messages.h"
#include "base/context.h"
#include "base/error.h"

namespace quelt::ai {

// The model used when none is stored.
inline constexpr std::string_view kDefaultModel = "claude-haiku-4-5";
// The names the settings page offers, in this order. Nothing compares a
// stored name with this list: any non-empty name is sent unchanged.
inline constexpr std::array<std::string_view, 3> kModels = {
    "claude-haiku-4-5", "claude-sonnet-5", "claude-opus-4-8"};

// The output-token limit of each of the three tasks.
inline constexpr int kMaxTokens = 2048;

inline constexpr std::string_view kNoKeyMessage =
    "no API key configured; open AI settings and add your Anthropic key";
inline constexpr std::string_view kNoFixMessage =
    "the model did not return a SQL fix; try rephrasing or a smarter model in AI settings";

class Client;

// A client for the key and model. An empty key fails with kNoKeyMessage; an
// empty model becomes kDefaultModel. The transport options (base URL,
// time-outs) fail here when they are unusable, so a bad base URL is reported
// before anything is sent.
base::Result<Client> New(const std::string& apiKey, const std::string& model,
                         MessagesOptions opts = {});

struct Fix {
  std::string sql;
  std::string explanation;
};

class Client {
 public:
  const std::string& Model() const { return model_; }

  // One statement for the request, code fences stripped; an empty reply is
  // a success.
  base::Result<std::string> GenerateSQL(const base::Context& ctx, const std::string& schema,
                                        const std::string& request) const;
  // The corrected statement (the reply's first fenced block) and the text
  // before it; a reply without fenced SQL fails with kNoFixMessage.
  base::Result<Fix> FixQuery(const base::Context& ctx, const std::string& schema,
                             const std::string& sql, const std::string& errorText) const;
  // The model's reading of the plan, as it came back.
  base::Result<std::string> ExplainPlan(const base::Context& ctx, const std::string& sql,
                                        const std::string& plan) const;

 private:
  friend base::Result<Client> New(const std::string&, const std::string&, MessagesOptions);
  Client(MessagesClient inner, std::string model)
      : inner_(std::move(inner)), model_(std::move(model)) {}

  // One request: the reply's text blocks joined and trimmed.
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& system,
                                     const std::string& user, int maxTokens) const;

  MessagesClient inner_;
  std::string model_;
};

// The text without a surrounding code fence: a reply that begins with three
// backticks loses its first line and, when it is a lone fence, its last.
std::string StripFences(std::string_view text);
// The first fenced block's contents and the text before the fence, both
// trimmed; without a fence the first is empty and the second the whole text.
std::pair<std::string, std::string> SplitFencedSQL(std::string_view text);

}  // namespace quelt::ai
