// The standard input of `qb memory hook`, as coding agents (or anything that can start the hook)
// write it: any bytes give a payload or nothing, never a crash. A payload was no longer than the
// limit, is read again the same from its own compact text, and gives the same hook record as the
// text it came from; no payload gives the empty record.
#include "fuzz_target.hpp"
#include "memory/hooks/frame.hpp"
#include "platform/json/json.hpp"

QB_FUZZ_TARGET(hook_payload) {
  using namespace qb::memory;
  const std::optional<qb::Json> payload = hooks::read_hook_payload(input);
  const ledger::HookInput from_text = hooks::read_hook_input_text(input);
  const ledger::HookInput from_value = hooks::read_hook_input_value(payload.value_or(qb::Json(nullptr)));
  qb::fuzz::expect(from_text.session_id == from_value.session_id && from_text.cwd == from_value.cwd &&
                       from_text.transcript_path == from_value.transcript_path &&
                       from_text.prompt == from_value.prompt && from_text.source == from_value.source,
                   "the record of the text differs from the record of its payload");
  if (!payload) {
    qb::fuzz::expect(from_value.session_id.empty() && !from_value.cwd && !from_value.transcript_path &&
                         !from_value.prompt && !from_value.source,
                     "a record out of no payload");
    return;
  }
  qb::fuzz::expect(input.size() <= hooks::kMaxHookPayload, "a payload over the limit");
  qb::fuzz::expect(hooks::read_hook_payload(payload->dump()) == payload, "a payload that reads differently again");
}
