// The readers of the read-only commands' rows: what their option lists cannot say. A search's
// pattern and the folders it reads whole; sed scripts and awk programs (the files they write,
// the commands they run); jq and yq filters; the operands of uniq and xxd that are written;
// date's operand that sets the clock; test's -v; the file lists of checksum checks; tar's and
// unzip's modes; find's expression; export's names.
#pragma once

#include "session/grading/command_table.hpp"

namespace qb::session::grading {

void read_pager(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_search(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_uniq(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_jq(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_yq(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_awk(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_sed(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_printf(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_test(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_hostname(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_date(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_printenv(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_checksums(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_xxd(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_tar(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_unzip(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_find(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_export(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);

}  // namespace qb::session::grading
