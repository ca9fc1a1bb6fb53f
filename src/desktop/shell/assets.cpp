#include "desktop/shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>

extern "C" const char qb_ui_assets_blob[];

namespace qb::desktop::shell {

namespace {

struct EmbeddedFile {
  std::string_view path;
  std::string_view mime;
  size_t offset;
  size_t size;
  size_t raw_size;
};

struct PageHash {
  std::string_view page;
  std::string_view hash;
};

#include "ui_assets.inc"

std::string_view stored_bytes(const EmbeddedFile& file) { return {qb_ui_assets_blob + file.offset, file.size}; }

// Unpacks through fixed 4 KiB windows; a stream that is damaged, cut short or longer than the
// recorded size gives nothing.
std::optional<std::string> unpack(std::string_view packed, size_t expected) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(expected);
  const auto* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  size_t available_in = packed.size();
  std::array<uint8_t, 4096> window;
  for (;;) {
    size_t in_chunk = std::min<size_t>(available_in, 4096);
    size_t in_left = in_chunk;
    uint8_t* next_out = window.data();
    size_t available_out = window.size();
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &in_left, &next_in, &available_out, &next_out, nullptr);
    available_in -= in_chunk - in_left;
    out.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
    if (out.size() > expected) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0) return std::nullopt;
  }
  if (available_in != 0 || out.size() != expected) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Asset> find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& file : kEmbeddedFiles) {
    if (file.path != path) continue;
    auto body = unpack(stored_bytes(file), file.raw_size);
    if (!body) return std::nullopt;
    return Asset{file.path, file.mime, std::move(*body)};
  }
  return std::nullopt;
}

std::vector<PackedAsset> all_assets() {
  std::vector<PackedAsset> out;
  for (const auto& file : kEmbeddedFiles) out.push_back({file.path, stored_bytes(file)});
  return out;
}

std::vector<std::string_view> policy_hashes_for(std::string_view page) {
  std::vector<std::string_view> out(kScriptHashes.begin(), kScriptHashes.end());
  for (const auto& entry : kPageHashes)
    if (entry.page == page) out.push_back(entry.hash);
  return out;
}

std::string policy_with_hashes(std::string_view policy, std::string_view page) {
  auto hashes = policy_hashes_for(page);
  return policy_with_hashes(policy, std::vector<std::string>(hashes.begin(), hashes.end()));
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string sources;
  for (const auto& hash : hashes) sources.append(" ").append(hash);
  std::string out(policy);
  constexpr std::string_view kDirective = "script-src";
  for (size_t at = 0; at < out.size();) {
    size_t start = out.find_first_not_of(' ', at);
    size_t end = out.find(';', at);
    if (end == std::string::npos) end = out.size();
    if (start != std::string::npos && start < end && out.compare(start, kDirective.size(), kDirective) == 0 &&
        (start + kDirective.size() == end || out[start + kDirective.size()] == ' ')) {
      size_t last = out.find_last_not_of(' ', end - 1);
      out.insert(last + 1, sources);
      return out;
    }
    at = end + 1;
  }
  if (!out.empty() && out.find_last_not_of(' ') != std::string::npos && out[out.find_last_not_of(' ')] != ';')
    out += ";";
  out += (out.empty() ? "" : " ");
  out += "script-src 'self'" + sources;
  return out;
}

}  // namespace qb::desktop::shell
