// The replica document loader (document and change chunks). A document that loads must save to
// bytes that load again with the same history and the same keys.
#include <cstring>

#include "crdt/change.hpp"
#include "crdt/document.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"

using namespace qb::crdt;

QB_FUZZ_TARGET(crdt_document) {
  std::string saved;
  std::vector<Hash> heads;
  std::vector<std::string> keys;
  try {
    Document doc = Document::load(input);
    heads = doc.heads();
    keys = doc.keys(kRoot);
    saved = doc.save();
  } catch (const qb::Error&) {
    return;
  }
  try {
    Document again = Document::load(saved);
    qb::fuzz::expect(again.heads() == heads && again.keys(kRoot) == keys, "the saved document loads differently");
  } catch (const qb::Error& e) {
    qb::fuzz::expect(false, "the saved document does not load: " + e.chain_text());
  }
}

#ifdef QB_LIBFUZZER
namespace {

// `bytes` with the checksum of each whole document or change chunk made right, so that
// mutations reach the decoders behind it; what follows the last whole chunk is kept as it is.
std::string with_checksums(std::string_view bytes) {
  std::string out;
  size_t p = 0;
  try {
    while (p + 9 <= bytes.size()) {
      Reader r(bytes.substr(p + 8));
      uint8_t type = r.byte();
      std::string_view content = r.take(r.uleb());
      if (type != kChunkDocument && type != kChunkChange) break;
      out += make_chunk(type, content);
      p += 8 + r.pos();
    }
  } catch (const qb::Error&) {
  }
  out.append(bytes.substr(p));
  return out;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  std::string fixed = with_checksums(std::string_view(reinterpret_cast<const char*>(data), size));
  if (fixed.size() > max_size) return size;
  std::memcpy(data, fixed.data(), fixed.size());
  return fixed.size();
}
#endif
