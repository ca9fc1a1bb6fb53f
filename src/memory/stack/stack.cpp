/*
 * Writes the container stack's files into the memory home and drives Docker Compose on them.
 * stack_up writes the files and then starts the services; stack_down and stack_status write
 * nothing, so they count on files from an earlier write_stack_files. All three get their command
 * line from compose_command, which probes for the compose plugin at each call, and append their
 * own subcommand. Up and down pass the command's output through to the user and throw when it
 * fails, while status returns the output as text.
 */
#include "memory/stack/stack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "memory/home_files.hpp"
#include "memory/settings/env_file.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/proc/bounded_run.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::stack {

namespace {

constexpr std::string_view kComposeFile =
    "# The graph memory stack, one per machine: a FalkorDB graph database (falkordb) and the\n"
    "# Graphiti MCP server in front of it (graphiti-mcp).\n"
    "# The MCP server has no authentication: it is bound to 127.0.0.1 only and must never be\n"
    "# exposed beyond this machine.\n"
    "# Normally started by `qb memory up` or the app's start button, which pass the env file.\n"
    "# By hand: docker compose --env-file ../.env up -d --wait\n"
    "services:\n"
    "  falkordb:\n"
    "    image: \"falkordb/falkordb:${FALKORDB_TAG:-latest}\"\n"
    "    restart: unless-stopped\n"
    "    environment:\n"
    "      - \"FALKORDB_PASSWORD=${FALKORDB_PASSWORD:-}\"\n"
    "      - \"BROWSER=0\"\n"
    "    volumes:\n"
    "      - \"falkordb_data:/var/lib/falkordb/data\"\n"
    "    # No host port: only the MCP server reaches the database.\n"
    "    healthcheck:\n"
    "      test: [\"CMD\", \"redis-cli\", \"-p\", \"6379\", \"ping\"]\n"
    "      interval: 5s\n"
    "      timeout: 5s\n"
    "      retries: 12\n"
    "      start_period: 10s\n"
    "\n"
    "  graphiti-mcp:\n"
    "    image: \"zepai/knowledge-graph-mcp:${GRAPHITI_TAG:-standalone}\"\n"
    "    restart: unless-stopped\n"
    "    depends_on:\n"
    "      falkordb:\n"
    "        condition: service_healthy\n"
    "    environment:\n"
    "      - \"CONFIG_PATH=/app/mcp/config/config.yaml\"\n"
    "      - \"FALKORDB_URI=redis://falkordb:6379\"\n"
    "      - \"FALKORDB_PASSWORD=${FALKORDB_PASSWORD:-}\"\n"
    "      - \"FALKORDB_DATABASE=private\"\n"
    "      - \"GRAPHITI_GROUP_ID=private\"\n"
    "      - \"SEMAPHORE_LIMIT=${SEMAPHORE_LIMIT:-4}\"\n"
    "      - \"LLM_PROVIDER=${LLM_PROVIDER:-anthropic}\"\n"
    "      - \"LLM_MODEL=${LLM_MODEL:-claude-haiku-5-5}\"\n"
    "      - \"LLM_API_KEY=${LLM_API_KEY:-}\"\n"
    "      - \"LLM_BASE_URL=${LLM_BASE_URL:-}\"\n"
    "      - \"LLM_STRUCTURED_OUTPUT_MODE=${LLM_STRUCTURED_OUTPUT_MODE:-json_schema}\"\n"
    "      - \"EMBEDDER_PROVIDER=${EMBEDDER_PROVIDER:-openai}\"\n"
    "      - \"EMBEDDER_MODEL=${EMBEDDER_MODEL:-text-embedding-3-small}\"\n"
    "      - \"EMBEDDER_DIMENSIONS=${EMBEDDER_DIMENSIONS:-1536}\"\n"
    "      - \"EMBEDDER_API_KEY=${EMBEDDER_API_KEY:-}\"\n"
    "      - \"EMBEDDER_BASE_URL=${EMBEDDER_BASE_URL:-https://api.openai.com/v1}\"\n"
    "    volumes:\n"
    "      - \"./graphiti-config.yaml:/app/mcp/config/config.yaml:ro\"\n"
    "    extra_hosts:\n"
    "      # Lets the stack reach a model served on this machine (e.g. Ollama).\n"
    "      - \"host.docker.internal:host-gateway\"\n"
    "    ports:\n"
    "      - \"127.0.0.1:${GRAPHITI_MCP_PORT:-8000}:8000\"\n"
    "    healthcheck:\n"
    "      test: [\"CMD-SHELL\", \"curl -fsS http://localhost:8000/health >/dev/null || python3 -c \\\"import "
    "urllib.request; urllib.request.urlopen('http://localhost:8000/health', timeout=4)\\\"\"]\n"
    "      interval: 5s\n"
    "      timeout: 6s\n"
    "      retries: 24\n"
    "      start_period: 15s\n"
    "\n"
    "volumes:\n"
    "  falkordb_data:\n";

// These placeholders use a single colon, unlike Compose's ":-", and Compose doesn't touch them
// because the file is only mounted. A new variable here also needs a line under the graphiti-mcp
// environment in kComposeFile to get from the env file into the container. Defaults that stand in
// both texts, such as the model names, should be changed together.
constexpr std::string_view kGraphConfig =
    "# Graphiti MCP server settings. The values come from the environment that\n"
    "# docker-compose.yml sets from the env file; ${VAR:default} is expanded by the server.\n"
    "server:\n"
    "  transport: \"http\"\n"
    "  host: \"0.0.0.0\"  # inside the container; the host port is bound to 127.0.0.1\n"
    "  port: 8000\n"
    "\n"
    "llm:\n"
    "  # anthropic, openai, groq, gemini or azure_openai; Ollama through openai and LLM_BASE_URL\n"
    "  provider: ${LLM_PROVIDER:anthropic}\n"
    "  model: ${LLM_MODEL:claude-haiku-5-5}\n"
    "  max_tokens: 4096\n"
    "  structured_output_mode: ${LLM_STRUCTURED_OUTPUT_MODE:json_schema}\n"
    "  providers:\n"
    "    openai:\n"
    "      api_key: ${LLM_API_KEY:}\n"
    "      api_url: ${LLM_BASE_URL:https://api.openai.com/v1}\n"
    "      organization_id: \"\"\n"
    "    anthropic:\n"
    "      api_key: ${LLM_API_KEY:}\n"
    "      api_url: ${LLM_BASE_URL:https://api.anthropic.com}\n"
    "      max_retries: 1\n"
    "    gemini:\n"
    "      api_key: ${LLM_API_KEY:}\n"
    "      project_id: \"\"\n"
    "      location: \"us-central1\"\n"
    "    groq:\n"
    "      api_key: ${LLM_API_KEY:}\n"
    "      api_url: ${LLM_BASE_URL:https://api.groq.com/openai/v1}\n"
    "    azure_openai:\n"
    "      api_key: ${LLM_API_KEY:}\n"
    "      api_url: ${LLM_BASE_URL:}\n"
    "      api_version: \"2024-10-21\"\n"
    "      deployment_name: ${LLM_MODEL:}\n"
    "      use_azure_ad: false\n"
    "\n"
    "embedder:\n"
    "  # openai (any OpenAI-compatible endpoint), gemini, voyage or azure_openai\n"
    "  provider: ${EMBEDDER_PROVIDER:openai}\n"
    "  model: ${EMBEDDER_MODEL:text-embedding-3-small}\n"
    "  dimensions: ${EMBEDDER_DIMENSIONS:1536}\n"
    "  providers:\n"
    "    openai:\n"
    "      api_key: ${EMBEDDER_API_KEY:}\n"
    "      api_url: ${EMBEDDER_BASE_URL:https://api.openai.com/v1}\n"
    "      organization_id: \"\"\n"
    "    gemini:\n"
    "      api_key: ${EMBEDDER_API_KEY:}\n"
    "      project_id: \"\"\n"
    "      location: \"us-central1\"\n"
    "    voyage:\n"
    "      api_key: ${EMBEDDER_API_KEY:}\n"
    "      api_url: ${EMBEDDER_BASE_URL:https://api.voyageai.com/v1}\n"
    "      model: ${EMBEDDER_MODEL:voyage-3}\n"
    "\n"
    "database:\n"
    "  provider: \"falkordb\"\n"
    "  providers:\n"
    "    falkordb:\n"
    "      uri: ${FALKORDB_URI:redis://falkordb:6379}\n"
    "      password: ${FALKORDB_PASSWORD:}\n"
    "      database: ${FALKORDB_DATABASE:private}\n"
    "\n"
    "graphiti:\n"
    "  # Two spaces, one graph each: \"private\" (the default) and \"team\".\n"
    "  group_id: ${GRAPHITI_GROUP_ID:private}\n"
    "  user_id: quillbarrow\n"
    "  entity_types:\n"
    "    - name: \"Procedure\"\n"
    "      description: \"An approach, command sequence or way of doing something, and whether it worked\"\n"
    "    - name: \"Requirement\"\n"
    "      description: \"A constraint or rule the work must follow\"\n"
    "    - name: \"Preference\"\n"
    "      description: \"A choice or convention the user or team prefers\"\n"
    "    - name: \"Document\"\n"
    "      description: \"A file, spec, page or other piece of content\"\n"
    "    - name: \"Object\"\n"
    "      description: \"A tool, library, service, version or other technical thing (use as last resort)\"\n"
    "    - name: \"Topic\"\n"
    "      description: \"Subject or area of work (use as last resort)\"\n";

// Creates the env file with owner-only access unless it exists; it holds the member token and
// API keys once the user fills it in.
void create_env_file(const std::filesystem::path& path) {
  // O_EXCL makes the existence test and the creation one step, so a file the user has filled in is
  // never truncated, even if it appears just before this call. Passing 0600 at creation leaves no
  // moment at which the file is open to others.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    // An existing file is the normal case on every run after the first.
    if (errno == EEXIST) return;
    throw os_error(errno, fmt::format("writing {}", path.string()));
  }
  write_all(fd.get(), settings::env_file_text(), fmt::format("writing {}", path.string()));
}

// Runs the compose command with `args` appended; the user sees its output as it comes.
ExitStatus run_visible(SpawnOptions options) {
  options.pipe_stdout = true;  // copied through below; standard error is inherited
  ChildProcess child = ChildProcess::spawn(options);
  UniqueFd out = child.take_stdout();
  char buffer[4096];
  for (;;) {
    ssize_t n = read_some(out.get(), buffer);
    // Zero is the end of the output, once the write ends of the pipe are closed; a negative result
    // ends the copying too.
    if (n <= 0) break;
    try {
      // After a failed write the loop goes on reading, because a child whose pipe fills up would
      // block and never finish.
      write_all(STDOUT_FILENO, std::string_view(buffer, size_t(n)), "");
    } catch (const Error&) {
      // Output nobody can see any more: the command still runs to its end.
    }
  }
  // Waiting comes after the pipe is drained; the other way round, a child with more output than
  // the pipe holds would wait for a reader while this process waits for it.
  return child.wait();
}

// An exit with code 1 gives "exit status: 1", an end by signal 9 gives "signal: 9". With neither
// known the text is "signal: 0".
std::string status_text_of(const ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  return fmt::format("signal: {}", status.signal.value_or(0));
}

}  // namespace

std::string_view compose_file_text() { return kComposeFile; }
std::string_view graph_config_text() { return kGraphConfig; }

// The two stack files are replaced at each call, so edits made to them by hand don't last;
// settings belong in the env file, which is kept.
void write_stack_files(const settings::MemoryConfig& config) {
  write_home_file(config.home, config.home / "docker-compose.yml", kComposeFile);
  write_home_file(config.home, config.home / "graphiti-config.yaml", kGraphConfig);
  // The env file may be configured to lie outside the home's top level, and open() doesn't create
  // folders, so its parent is made first. A bare file name has no parent to make.
  if (config.env_path.has_parent_path()) create_home_folder(config.home, config.env_path.parent_path());
  create_env_file(config.env_path);
}

std::string find_docker(std::string_view name) { return std::string(name); }

SpawnOptions compose_command(const settings::MemoryConfig& config) {
  SpawnOptions probe;
  probe.argv = {find_docker("docker"), "compose", "version"};
  probe.discard_stderr = true;
  // The probe is bounded to 20 seconds and 4096 bytes so that a hanging docker command can't hold
  // up the caller for good. No result, no exit status and a failing status all lead to the
  // standalone program below.
  auto probed = run_bounded(probe, std::chrono::seconds(20), 4096);
  SpawnOptions options;
  if (probed && probed->status && probed->status->success()) options.argv = {find_docker("docker"), "compose"};
  else options.argv = {find_docker("docker-compose")};
  // These are options of compose itself and must stand before the subcommand, which is why callers
  // append theirs afterwards: docker compose -p {stack} -f {home}/docker-compose.yml --env-file
  // {env_path} up. Elements of an initializer list are const, so each is copied into `arg` and
  // then moved on.
  for (std::string arg : {std::string("-p"), config.stack, std::string("-f"),
                          (config.home / "docker-compose.yml").string(), std::string("--env-file"),
                          config.env_path.string()})
    options.argv.push_back(std::move(arg));
  options.cwd = config.home;
  return options;
}

namespace {

// Runs compose with `args` appended, for the user to watch; `cannot_run` names a start failure,
// "docker compose {verb} failed ({})" a non-zero end.
void run_compose(const settings::MemoryConfig& config, std::initializer_list<const char*> args,
                 std::string_view cannot_run, std::string_view verb) {
  SpawnOptions options = compose_command(config);
  for (const char* arg : args) options.argv.emplace_back(arg);
  ExitStatus status;
  // Only running the command is inside the try: `cannot_run` is added to errors such as a missing
  // program, and the same error is thrown on. A command that ran but ended badly is reported below
  // with its verb and status.
  try {
    status = run_visible(options);
  } catch (Error& e) {
    e.context(std::string(cannot_run));
    throw;
  }
  if (!status.success()) fail("docker compose {} failed ({})", verb, status_text_of(status));
}

}  // namespace

void stack_up(const settings::MemoryConfig& config) {
  // Has to come first: compose reads both the compose file and the env file when it starts.
  write_stack_files(config);
  // With --wait, compose returns once the services are healthy, not merely started, and gives up
  // after 180 seconds. The graph server starts only when the database's health check passes, so
  // this time covers both one after the other.
  run_compose(config, {"up", "-d", "--wait", "--wait-timeout", "180"},
              "could not run `docker compose` (is Docker or Colima installed and running?)", "up");
}

void stack_down(const settings::MemoryConfig& config) {
  // Without a volume option, `down` removes the containers but keeps falkordb_data, so the stored
  // graph is there at the next start.
  run_compose(config, {"down"}, "could not run `docker compose`", "down");
}

std::string stack_status(const settings::MemoryConfig& config) {
  SpawnOptions options = compose_command(config);
  // The braces are a Go template that compose fills in for each container; "table" adds the header
  // row and lines up the tab-separated columns.
  for (const char* arg : {"ps", "--format", "table {{.Service}}\t{{.Status}}\t{{.Ports}}"})
    options.argv.emplace_back(arg);
  options.discard_stderr = false;
  // The output is captured, not shown, and bytes that aren't valid UTF-8 are replaced, so the
  // result can be used as text anywhere.
  return utf8_lossy(run_captured(options).out);
}

}  // namespace qb::memory::stack
