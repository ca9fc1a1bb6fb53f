// Web research found in a Claude Code transcript: which tool calls are web lookups (and the
// question each stands for), and one record for every user turn that looked things up and ended
// with a usable answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/research/record.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::transcript {

// The question a tool call ({"tool_name", "tool_input"}) looks up on the web: a web search, a web
// fetch, a "web-fetch" subagent, or a shell command that fetches a public URL. Nothing for any
// other call.
std::optional<std::string> lookup_question(const Json& call);

// The pieces of `text` that are http(s) URLs of public hosts, whole, in order.
std::vector<std::string> public_urls(std::string_view text);
bool has_public_url(std::string_view text);
// False for loopback, private-network and ".local" hosts.
bool is_public_url(std::string_view url);

// False when the answer's start admits it found nothing sure ("could not confirm", ...).
bool answer_is_conclusive(std::string_view answer);

// One record per user turn with a lookup and a conclusive answer of at least 80 characters, in
// turn order; ids are "{session}:{turn number}". Never fails: unreadable lines are skipped.
std::vector<research::Research> research_from_transcript(std::string_view text, std::string_view session,
                                               const std::optional<std::string>& project);

}  // namespace qb::memory::transcript
