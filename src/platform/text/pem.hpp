// PEM text (RFC 7468): labelled base64 sections such as certificates and keys, read from a file's
// text and written back. Text outside the sections is ignored, as the RFC allows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb {

struct PemSection {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;    // the decoded bytes
};

// Every section of `text`, in order. Throws qb::Error for a malformed section: "section
// {label} has no end line", "section {label} ends as {other}" or "section {label} is not
// base64".
std::vector<PemSection> read_pem(std::string_view text);

// One section: the BEGIN line, the base64 of `der` in lines of 64 characters, the END line.
std::string pem_text(std::string_view label, std::string_view der);

}  // namespace qb
