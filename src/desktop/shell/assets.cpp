#include "desktop/shell/assets.hpp"

#include <array>

namespace qb::desktop::shell {

namespace {

// The first page, until the UI build provides the full table.
constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillbarrow</title>
<link rel="stylesheet" href="app://main/app.css">
<script src="app://main/app.js" defer></script>
</head>
<body>
<header><h1>Quillbarrow</h1></header>
<main id="status">Starting…</main>
</body>
</html>
)";

constexpr std::string_view kStyle = R"(:root { color-scheme: light dark; }
html, body { margin: 0; font: 15px/1.5 system-ui, sans-serif; }
body { background: #f4f5f4; color: #101310; }
header { padding: 16px 24px; background: #1f6f54; color: #fff; }
header h1 { margin: 0; font-size: 20px; }
main { padding: 24px; }
@media (prefers-color-scheme: dark) { body { background: #0d100f; color: #e8ece9; } }
)";

// Marks the page ready once it has painted, for whoever waits on the window.
constexpr std::string_view kScript = R"((() => {
  const status = document.getElementById('status');
  status.textContent = 'Ready';
  window.addEventListener('qb:event', (e) => {
    if (e.detail && e.detail.event === 'ping') status.textContent = 'Ping';
  });
  requestAnimationFrame(() => requestAnimationFrame(() => { document.body.dataset.painted = '1'; }));
})();
)";

constexpr std::array kAssets = {
    Asset{"/index.html", "text/html; charset=utf-8", kIndex},
    Asset{"/app.css", "text/css; charset=utf-8", kStyle},
    Asset{"/app.js", "text/javascript; charset=utf-8", kScript},
};

}  // namespace

std::optional<Asset> find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : kAssets)
    if (asset.path == path) return asset;
  return std::nullopt;
}

}  // namespace qb::desktop::shell
