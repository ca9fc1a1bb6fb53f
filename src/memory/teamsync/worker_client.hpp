// The client of the memory worker service: JSON routes under "/v1/" carrying the member's bearer
// token, and signed storage URLs for the objects themselves (uploads, downloads, existence checks
// and ListObjects pages), which never see the token. One client per operation; every call blocks.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "memory/io/http.hpp"
#include "memory/settings/config.hpp"
#include "memory/teamsync/team_pull.hpp"
#include "platform/json/json.hpp"

namespace qb::memory::teamsync {

// Refuses, before any request, a worker URL that would send the token in the clear or elsewhere:
// https, or http only to exactly localhost or 127.0.0.1 (any port). "the Worker URL must use https"
// (the parser's reason as cause when the text is no URL).
void check_worker_url(std::string_view url);

struct WorkerClient {
  std::string base_url;  // no trailing "/"
  std::string token;
  io::MemoryHttpClient http;     // the worker's routes: bounded by the network time-out
  io::MemoryHttpClient storage;  // signed URLs: bounded by the connect time-out and a stall limit
};

// The reply of "/v1/put".
struct PutUrl {
  std::string key;
  std::string url;
  HttpHeaders headers;
};
PutUrl read_put_url(std::string_view json_text);

// Fails "QB_MEMORY_WORKER_URL is not set", "QB_MEMORY_TOKEN is not set", or the URL check.
WorkerClient worker_settings(const settings::MemoryConfig& config);

// One route, retried by the memory's rule under "worker {path}"; the reply's JSON.
Json worker_call(const WorkerClient& client, std::string_view method, std::string_view path,
                 const std::optional<Json>& body);
Json worker_post(const WorkerClient& client, std::string_view path, const Json& body);
Json worker_whoami(const WorkerClient& client);
Json worker_members(const WorkerClient& client);
Json worker_add_member(const WorkerClient& client, std::string_view user, bool admin);
// The user id goes into the path percent-encoded, as one segment.
Json worker_remove_member(const WorkerClient& client, std::string_view user);

// Uploads the bytes to the URL "/v1/put" gives for `body`; a 412 from storage counts as done.
// Returns the stored key.
std::string worker_put(const WorkerClient& client, const Json& body, std::string_view bytes);
std::string worker_put_object(const WorkerClient& client, std::string_view kind, std::string_view name,
                              std::string_view bytes);
// The keys whose objects exist.
std::set<std::string> worker_head(const WorkerClient& client, const std::vector<std::string>& keys);
// One entry per key, in order: bytes or that object's error. Fails as a whole only when the
// worker refuses a "/v1/get" call.
std::vector<Download> worker_download(const WorkerClient& client, const std::vector<std::string>& keys);
// As worker_download, with bytes that are not UTF-8 turned into that object's error.
std::vector<Download> worker_get_text(const WorkerClient& client, const std::vector<std::string>& keys);
// Every object of the area ("library", or none for the team's memory), page after page.
std::vector<ListedObject> worker_list(const WorkerClient& client, const std::optional<std::string>& area);
std::vector<ListedObject> worker_list_library(const WorkerClient& client);

// The objects of one ListObjects page (those with a key) and its continuation token when it is
// truncated.
struct ListPage {
  std::vector<ListedObject> objects;
  std::optional<std::string> next_token;
};
ListPage read_list_page(std::string_view xml);
// The text of the first <tag>...</tag>, with the five XML entities replaced ("&amp;" last).
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag);

}  // namespace qb::memory::teamsync
