/*
 * Sends one system text and one user text to a chat API and returns the text of the answer.
 * summary_llm_http builds the client and hands it to llm_chat_with_retry, which picks a backend by
 * provider and asks at most twice. Both backends build their own URL and JSON body, then share
 * post_json, which turns transport, status and parse failures into exceptions. The retry chooses
 * by exception type, so a backend has to throw, not return an empty text, to be asked again.
 */
#include "memory/llm/http_chat.hpp"

#include <thread>

#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::llm {
namespace {

// A provider not named here gets the OpenAI address. The gemini and groq bases already carry their
// version path because openai_chat appends only "/chat/completions"; the anthropic one has none
// because anthropic_messages appends "/v1/messages".
std::string default_base_url(std::string_view provider) {
  if (provider == "anthropic") return "https://api.anthropic.com";
  if (provider == "gemini") return "https://generativelanguage.googleapis.com/v1beta/openai";
  if (provider == "groq") return "https://api.groq.com/openai/v1";
  return "https://api.openai.com/v1";
}

// The reference points into `config`, so it must not outlive it.
const std::string& api_key(const settings::MemoryConfig& config) {
  if (!config.llm_api_key) fail("LLM_API_KEY is not set");
  return *config.llm_api_key;
}

// Posts the body and reads the reply as JSON: transport failures carry "LLM unreachable", a
// status outside 2xx is the status error labelled "LLM".
Json post_json(const io::MemoryHttpClient& client, const std::string& url, HttpHeaders headers, const Json& body) {
  headers.emplace_back("content-type", "application/json");
  HttpResponse response = with_context("LLM unreachable", [&] { return client.post(url, headers, dump_json(body)); });
  response = io::check_http_status(std::move(response), "LLM");
  // Comes after the status check, so a bad status is reported ahead of a body that broke off.
  if (response.body_error) fail("LLM reply could not be read: {}", *response.body_error);
  return with_context("LLM reply is not JSON", [&] { return parse_json_strict(response.body); });
}

}  // namespace

std::string local_host_url(std::string_view url) {
  constexpr std::string_view kAlias = "host.docker.internal";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = url.find(kAlias, from)) != std::string_view::npos; from = at + kAlias.size()) {
    out.append(url.substr(from, at - from));
    out.append("127.0.0.1");
  }
  out.append(url.substr(from));
  return out;
}

std::string llm_base_url(const settings::MemoryConfig& config) {
  std::string url = local_host_url(config.llm_base_url.value_or(default_base_url(config.llm_provider)));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string openai_chat(const io::MemoryHttpClient& client, const settings::MemoryConfig& config,
                        std::string_view system_text, std::string_view user_text) {
  std::string url = llm_base_url(config) + "/chat/completions";
  const std::string& key = api_key(config);
  Json body = Json::object();
  body["model"] = config.llm_model;
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", std::string(system_text)}},
                                  Json{{"role", "user"}, {"content", std::string(user_text)}}});
  Json reply = post_json(client, url, {{"authorization", "Bearer " + key}}, body);
  // Each level's type is checked before it is entered, so an empty choices array or a null content
  // ends in the single failure below.
  if (reply.is_object()) {
    auto choices = reply.find("choices");
    if (choices != reply.end() && choices->is_array() && !choices->empty()) {
      const Json& first = (*choices)[0];
      if (first.is_object() && first.contains("message") && first["message"].is_object()) {
        const Json& message = first["message"];
        if (auto content = message.find("content"); content != message.end() && content->is_string())
          return content->get<std::string>();
      }
    }
  }
  fail("LLM returned no text");
}

std::string anthropic_messages(const io::MemoryHttpClient& client, const settings::MemoryConfig& config,
                               std::string_view system_text, std::string_view user_text) {
  std::string url = llm_base_url(config) + "/v1/messages";
  const std::string& key = api_key(config);
  Json body = Json::object();
  body["model"] = config.llm_model;
  // The Messages API requires this field; it caps the length of the answer.
  body["max_tokens"] = 2000;
  body["system"] = std::string(system_text);
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::string(user_text)}}});
  Json reply = post_json(client, url, {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}}, body);
  // Items without a string "text" are skipped and the others joined without a separator: "Hel" and
  // "lo" give "Hello".
  std::string text;
  if (reply.is_object())
    if (auto content = reply.find("content"); content != reply.end() && content->is_array())
      for (const Json& item : *content)
        if (item.is_object())
          if (auto t = item.find("text"); t != item.end() && t->is_string()) text += t->get<std::string>();
  if (text.empty()) fail("LLM returned no text");
  return text;
}

std::string llm_chat_with_retry(std::string_view label, const settings::MemoryConfig& config,
                                const io::MemoryHttpClient& client, std::string_view system_text,
                                std::string_view user_text) {
  auto ask = [&] {
    return config.llm_provider == "anthropic" ? anthropic_messages(client, config, system_text, user_text)
                                              : openai_chat(client, config, system_text, user_text);
  };
  try {
    return ask();
  } catch (const io::HttpStatusError& e) {
    // A 404 leaves here at once and without the label, while 429 or 503 falls through to the
    // pause. This handler must stay ahead of the general one, which would swallow the status.
    if (e.status >= 400 && e.status <= 499 && e.status != 408 && e.status != 429) throw;
  } catch (const std::exception&) {
    // Tried once more below; the second failure is the one reported.
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(750));
  // Runs outside the try block, so a second failure reaches the caller.
  return with_context(std::string(label), ask);
}

std::string summary_llm_http(const settings::MemoryConfig& config, std::string_view system_text,
                             std::string_view user_text) {
  io::MemoryHttpClient base = io::http_client(config.llm_timeout);
  HttpClientOptions options = base.options();
  // Starting from the first client's options keeps its time-out; only the body limit changes.
  options.max_body = kLlmReplyLimit;
  return llm_chat_with_retry("summary llm", config, io::MemoryHttpClient(options), system_text, user_text);
}

}  // namespace qb::memory::llm
