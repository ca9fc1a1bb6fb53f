// `.side` web test files, which users and recorders hand us: any bytes are read into a project
// or refused with a message, and a project written back reads as the same project.
#include "core/webtest/side.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"

QB_FUZZ_TARGET(side_project) {
  qb::core::webtest::SideProject project;
  try {
    project = qb::core::webtest::read_side_project(input);
  } catch (const qb::Error&) {
    return;
  }
  const std::string text = qb::core::webtest::write_side_project(project);
  const std::string again = qb::core::webtest::write_side_project(qb::core::webtest::read_side_project(text));
  qb::fuzz::expect(again == text, "a written project reads back differently");
}
