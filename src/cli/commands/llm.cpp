#include "cli/commands/llm.hpp"

#include <chrono>

#include "cli/commands/output.hpp"
#include "cli/commands/store_and_llm.hpp"
#include "core/api_key.hpp"
#include "core/config.hpp"
#include "core/llm/ollama.hpp"
#include "platform/json/json.hpp"
#include "platform/net/http_client.hpp"

namespace qb::cli::commands {

namespace {

std::string usage_line(std::string_view purpose, std::string_view backend, std::string_view calls, std::string_view ok,
                       std::string_view in, std::string_view out_tokens) {
  return fmt::format("{:<14}{:<8}{:>7}{:>8}{:>12}{:>12}\n", purpose, backend, calls, ok, in, out_tokens);
}

}  // namespace

bool tags_list_model(std::string_view body, std::string_view model) {
  try {
    Json root = parse_json_strict(body);
    if (!root.is_object()) return false;
    auto models = root.find("models");
    if (models == root.end() || !models->is_array()) return false;
    bool found = false;
    for (const auto& tag : *models) {
      if (!tag.is_object()) return false;
      auto name = tag.find("name");
      if (name == tag.end() || !name->is_string()) return false;
      found = found || name->get_ref<const std::string&>() == model;
    }
    return found;
  } catch (const std::exception&) {
    return false;
  }
}

std::string usage_table(const std::vector<core::store::UsageRow>& rows) {
  if (rows.empty()) return {};
  std::string text = "\n" + usage_line("purpose", "backend", "calls", "ok", "in tokens", "out tokens");
  for (const auto& r : rows)
    text += usage_line(r.purpose, r.backend, std::to_string(r.calls), std::to_string(r.ok), std::to_string(r.input_tokens),
                       std::to_string(r.output_tokens));
  return text;
}

void llm_command() {
  core::Config config = core::Config::load();
  const core::LlmConfig& llm = config.llm;
  outf("mode: {}\n", word(llm.mode));
  std::string host = core::llm::OllamaClient::create(llm.ollama_host, llm.local_model).host;
  bool ready = false;
  try {
    HttpClient http(HttpClientOptions{std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)});
    HttpResponse reply = http.get(host + "/api/tags");
    ready = reply.status / 100 == 2 && !reply.body_error && tags_list_model(reply.body, llm.local_model);
  } catch (const std::exception&) {
    ready = false;
  }
  outf("local: {} at {} — {}\n", llm.local_model, llm.ollama_host,
       ready ? "ready" : "not available (start Ollama and `ollama pull` the model)");
  auto key = core::load_api_key();
  if (key) outf("claude: {} / {} — key present\n", llm.claude_model, llm.claude_fast_model);
  else out("claude: no API key\n");
  core::store::Store store = open_store();
  std::vector<core::store::UsageRow> rows = with_context("reading usage", [&] { return store.llm_usage(); });
  out(usage_table(rows));
}

}  // namespace qb::cli::commands
