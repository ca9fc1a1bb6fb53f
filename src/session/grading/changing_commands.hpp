// The readers of the rows of commands that change things: what files they delete, make or
// change, what they send over the network and how, which subcommands of package managers,
// container and cloud tools destroy or publish, and the code that interpreters and build tools
// are given to run (inline, in files, from other folders).
#pragma once

#include "session/grading/command_table.hpp"

namespace qb::session::grading {

// Declares readers that share one parameter list, so a single function pointer type can hold any
// of them. Each gets the command's table row, its arguments, and the same arguments already split
// into options and operands, all as const inputs. They return nothing, so what a reader finds
// leaves through the CommandEffects reference, the one parameter it may change. The options must
// therefore have been read before a reader is called, and the caller keeps the row, arguments and
// options alive for the length of the call.
void read_deletes(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_truncate(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_permissions(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_copies(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_tee(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_systemctl(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_journalctl(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_crontab(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_kill(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_rsync(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_rclone(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_openssl(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
// The two argument parameters show the same words differently. When the option list gives "-o" a
// value, "-ox" stays one word in the vector, while ReadOptions holds option "-o" with value "x".
// That split value is stored inside ReadOptions itself, and an Argument is just a pair of
// pointers, so one taken from there must not be kept after the ReadOptions is gone.
void read_curl(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_wget(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_httpie(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_forge(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_packages(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_cloud(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_docker(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_cargo(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_npm(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_interpreter(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_deno(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_make(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_cmake(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_go(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_formatter(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);
void read_build_tool(const CommandRow&, const std::vector<Argument>&, const ReadOptions&, CommandEffects&);

}  // namespace qb::session::grading
