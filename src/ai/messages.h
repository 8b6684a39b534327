// A small client of the Anthropic Messages API: one non-streaming
// create-message request per call, over libcurl.
//
// The API key travels only in the request's x-api-key header: it is never
// part of an error message, and the transport follows no redirects, so the
// key reaches no host but the configured one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quelt::ai {

inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kAPIVersion = "2023-06-01";

struct MessagesOptions {
  // Where the API lives; "/v1/messages" is appended. Empty means
  // kDefaultBaseURL. Plain http is accepted for loopback hosts only.
  std::string BaseURL;
  std::chrono::milliseconds ConnectTimeout{15000};
  // The whole exchange; a long answer of a large model takes a while.
  std::chrono::milliseconds Timeout{180000};
  // Largest reply body read.
  size_t MaxReplyBytes = 8u << 20;
};

// What the assistant sends: one system text and one user message.
struct MessageRequest {
  std::string model;
  int maxTokens = 0;
  std::string system;
  std::string user;
};

// The request body: exactly model, max_tokens, system (one text block) and
// messages (one user message of one text block), in that order.
std::string BuildMessageBody(const MessageRequest& req);

// The reply's text: the text of every text block in order, joined with
// nothing between them; other blocks are skipped. Fails when the body is not
// a message object.
base::Result<std::string> ParseMessageReply(std::string_view body);

// The error of a reply with a status other than 2xx: the API's error type and
// message when the body is its error object, else a short piece of the body.
base::Error ReplyError(long status, std::string_view body);

// "/v1/messages" under the base URL, or an error naming what is wrong.
base::Result<std::string> MessagesEndpoint(std::string_view baseURL);

class MessagesClient {
 public:
  // The endpoint must come from MessagesEndpoint.
  MessagesClient(std::string apiKey, std::string endpoint, MessagesOptions opts)
      : key_(std::move(apiKey)), endpoint_(std::move(endpoint)), opts_(std::move(opts)) {}

  const std::string& Endpoint() const { return endpoint_; }

  // Sends the request and gives the reply's joined text. A cancelled ctx
  // aborts the exchange within about a second.
  base::Result<std::string> Create(const base::Context& ctx, const MessageRequest& req) const;

 private:
  std::string key_;
  std::string endpoint_;
  MessagesOptions opts_;
};

}  // namespace quelt::ai
