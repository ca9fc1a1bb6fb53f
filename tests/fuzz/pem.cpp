// PEM files as sync.relay_ca_file names them: any bytes are read into sections or refused with a
// reason, and the sections written back read as the same sections.
#include "platform/text/pem.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"

QB_FUZZ_TARGET(pem) {
  std::vector<qb::PemSection> sections;
  try {
    sections = qb::read_pem(input);
  } catch (const qb::Error&) {
    return;
  }
  std::string text;
  for (const auto& s : sections) text += qb::pem_text(s.label, s.der);
  auto again = qb::read_pem(text);
  qb::fuzz::expect(again.size() == sections.size(), "a different number of sections after writing them");
  for (size_t i = 0; i < again.size(); ++i) {
    qb::fuzz::expect(again[i].label == sections[i].label && again[i].der == sections[i].der,
                     "section " + std::to_string(i) + " differs after writing it");
  }
}
