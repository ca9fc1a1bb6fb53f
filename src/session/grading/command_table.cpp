/*
 * Holds a table that gives known shell commands a starting grade, an option list, a kind of
 * operands and sometimes a reader, and applies a row to a command's words. command_row finds the
 * row, trying a two-word name such as git status before the bare command. read_command then sorts
 * the option values and operands into the lists of a CommandEffects and finally calls the row's
 * reader, if it has one. The lookup index is built from the table on first use and is read-only
 * afterwards. It keys option lists by row address, so pass on the row that was found, not a copy.
 */
#include "session/grading/command_table.hpp"

#include <map>
#include <mutex>
#include <set>

#include "session/grading/changing_commands.hpp"
#include "session/grading/git_commands.hpp"
#include "session/grading/read_only_commands.hpp"

namespace qb::session::grading {

namespace {

using enum Grade;
using O = Operands;

// Option lists that several rows share.
constexpr std::string_view kGrep =
    "flags:abcEFGHhiIlLnoPqsTUvVwxyzZ -r|--recursive!recursive -R|--dereference-recursive!recursive "
    "-A|--after-context=text -B|--before-context=text -C|--context=text -m|--max-count=text -e|--regexp=text "
    "-d|--directories=text -D|--devices=text -f|--file=file --extended-regexp --fixed-strings --basic-regexp "
    "--perl-regexp --ignore-case --no-ignore-case --invert-match --word-regexp --line-regexp --count "
    "--color[=text] --colour[=text] --files-without-match --files-with-matches --only-matching --quiet --silent "
    "--no-messages --byte-offset --with-filename --no-filename --line-number --line-buffered --initial-tab --null "
    "--null-data --text --binary --no-index --label=text --binary-files=text --include=glob --exclude=text "
    "--exclude-dir=text --exclude-from=file --group-separator=text --no-group-separator";
// Both values are plain text, so read_command collects nothing from them. An awk program is
// normally the first operand, and the awk rows use Operands::other, so telling the program from
// the input files is left to read_awk.
constexpr std::string_view kAwk = "-F|--field-separator=text -v|--assign=text";
// The suffix of -i is optional: sed -i.bak and sed -i both give the edits effect, and the suffix
// itself is dropped as text. The sed rows use Operands::other, for which read_command does not
// turn edits into writes, so read_sed has to work from the options it is handed. The value of -e
// is not collected either, although a sed script can itself write files with its w command.
constexpr std::string_view kSed =
    "flags:nrEsuz -i|--in-place[=text]!edits -e|--expression=text -l|--line-length=text --quiet --silent "
    "--regexp-extended --separate --unbuffered --null-data --posix --sandbox --debug --follow-symlinks";
// One list serves both commands, so options that belong to tail, such as --follow and --pid, are
// also known for head. -NUM stands for the old form head -20. No option value here names a file,
// so the files come from the operands alone.
constexpr std::string_view kHeadTail =
    "-NUM flags:qvzF -f|--follow[=text] --quiet|--silent --verbose --zero-terminated --retry -n|--lines=text "
    "-c|--bytes=text --pid=text -s|--sleep-interval=text --max-unchanged-stats=text";
// The value of -k is a script and not a file because a lesskey file can bind keys to shell
// commands; read_command puts it in scripts, while the tag file of -T goes to reads. The less
// options -o and -O, which copy the input to a log file, have no entry here.
constexpr std::string_view kLess =
    "flags:aBcCdeEfFgGiIJKLmMnNqQrRsSuUVwWX -b|--buffers=text -h|--max-back-scroll=text -j|--jump-target=text "
    "-k|--lesskey-file=script -p|--pattern=text -P|--prompt=text -t|--tag=text -T|--tag-file=file -x|--tabs=text "
    "-y|--max-forw-scroll=text -z|--window=text --quit-if-one-screen --no-init --RAW-CONTROL-CHARS "
    "--chop-long-lines --ignore-case --LINE-NUMBERS --mouse";
// With -c the operand is not the data to hash but a file of checksums that names other files.
// read_command records just the operand as read in either case; read_checksums runs after it with
// the same options and can tell the two uses apart.
constexpr std::string_view kChecksum =
    "flags:btwz -c|--check --tag --text --binary --zero --ignore-missing --quiet --status --strict --warn";
// The values are all text, so an option of bat adds nothing to the effects. The bat option
// --pager, which names a command to run, has no entry here; keep that in mind before adding
// options that look like mere display settings.
constexpr std::string_view kBat =
    "flags:pnAP -l|--language=text -H|--highlight-line=text -r|--line-range=text --plain --number --show-all "
    "--style=text --color=text --theme=text --decorations=text --wrap=text --tabs=text --terminal-width=text "
    "--paging=text --no-paging";
// The value of -c is a program, so it lands in the code list, where -m only names a module and
// stays text. -V carries the version effect: python3 -V alone drops from G2 to G0 in read_command,
// while python3 -V x.py has an operand and keeps G2. What follows the script name belongs to the
// script, not to python.
constexpr std::string_view kInterpreter =
    "posix flags:BdEIOqsSuvx -c=code -m=text -W=text -X=text -V|--version!version -h|--help";
// Options that load a module before the main script are scripts or code, because what they load
// runs even when the script itself looks harmless. -i opens a prompt whose input can't be known
// beforehand, hence the runs effect. deno shares this list but has its own reader, so a change
// here touches both commands.
constexpr std::string_view kNode =
    "posix -e|--eval=code -p|--print=code -r|--require=script -i|--interactive!runs --import=script --loader=script "
    "--experimental-loader=code --input-type=text -c|--check --test --watch --inspect[=text] --inspect-brk[=text] "
    "--enable-source-maps --no-warnings --trace-warnings --stack-trace-limit=text --max-old-space-size=text "
    "--experimental-vm-modules --experimental-strip-types --env-file=file -v|--version!version -h|--help";
// The letters differ from perl's, so the two lists can't be merged: -E is an encoding here but a
// program in perl. Only --version has the version effect; -v sits among the flags because ruby -v
// x.rb prints the version and then still runs the script.
constexpr std::string_view kRuby =
    "posix flags:acdlnpswWvy -e=code -r=script -I=dir -C=dir -i[=text]!edits -x[=dir] -E=text -F=text -0[=text] "
    "--version!version --yjit --disable-gems --jit";
// -M and -m load a module, which runs its code, so their values count as scripts. -i rewrites the
// operand files in place; the row uses Operands::other, so read_interpreter gets that effect
// through the options and read_command itself records no write for it.
constexpr std::string_view kPerl = "posix flags:acdlnpswWtTuU -e=code -E=code -M=script -m=script -I=dir -i[=text]!edits -x[=dir] "
                                   "-F=text -0[=text] -v|--version!version -V";
// Shared by npm, pnpm, yarn and bun, so it is a union, and an option of one is known for the
// others. -g has the outside effect: npm install -g x starts at the row's G2 and read_command
// raises it to G4. --script-shell and --node-options decide what runs and count as code, and the
// two config files count as scripts, since settings in them can do the same.
constexpr std::string_view kNpm =
    "-g|--global!outside --prefix=dir -C|--dir=dir --cwd=dir -w|--workspace=text --workspaces --if-present "
    "--silent -s --loglevel=text -q|--quiet --verbose -d -y|--yes --json --parseable --no-audit --no-fund "
    "--save-dev -D --save -S --save-exact -E --production --omit=text --include=text --frozen-lockfile "
    "--ignore-scripts --script-shell=code --node-options=code --userconfig=script --globalconfig=script "
    "--registry=text --filter=text -r|--recursive --parallel --stream --color=text --no-color "
    "-v|--version!version -h|--help --offline --prefer-offline --legacy-peer-deps --force -f --watch "
    "--coverage --run --reporter=text --ci --passWithNoTests";
// --target-dir goes to writes, because the build output lands there. -Z and --config count as
// code, since a cargo setting can name programs to run, such as a compiler wrapper. The manifest
// is a script because it can point to a build script. The edits effect of --fix is left to
// read_cargo, as the cargo row uses Operands::other.
constexpr std::string_view kCargo =
    "--release -r --all --workspace --all-targets --all-features --no-default-features --features=text "
    "-F=text -p|--package=text --bin=text --example=text --lib --bins --tests --test=text --bench=text "
    "--profile=text --target=text --target-dir=out -j|--jobs=text -q|--quiet -v|--verbose --locked "
    "--offline --frozen --message-format=text --color=text --manifest-path=script -Z=code --config=code "
    "--no-run --no-fail-fast --doc --fix!edits --allow-dirty --allow-staged --check --open "
    "-V|--version!version -h|--help";
// Go spells long options with a single dash, so -race is one option and not the letters r, a, c
// and e; xxd, the other row whose list starts with words, does the same. -exec and -toolexec name
// programs that go starts, so they are code, and the profile options are out because each creates
// a file.
constexpr std::string_view kGo =
    "words -v -x -n -race -cover -short -count=text -run=text -bench=text -benchmem -timeout=text -tags=text "
    "-mod=text -trimpath -ldflags=text -gcflags=text -p=text -o=out -exec=code -toolexec=code -C=dir "
    "-json -failfast -parallel=text -coverprofile=out -cpuprofile=out -memprofile=out -modfile=script "
    "-overlay=script -buildvcs=text -buildmode=text -a -i -work -u -d -t -m -f=text -l -w -s -e -h";
// A union for seven tools, from rustfmt to mypy, so an option is known even for a tool that lacks
// it: --noEmit is tsc's and --edition is rustfmt's. Give a new option a meaning that holds for
// them all. --write and --fix only carry the edits effect; which files that touches is for
// read_formatter to say, since these rows use Operands::other.
constexpr std::string_view kFormatter =
    "--check --write|-w!edits --list-different|-l --diff --fix!edits -c|--config|--config-file=script "
    "--quiet|-q --verbose|-v --ext=text --ignore-path=file --cache --no-cache --max-warnings=text "
    "-f|--format=text -o|--output-file=out --output=out --line-length=text --target-version=text "
    "--select=text --ignore=text --exclude=text --stdin-filename=text --plugin=code -p|--project=script "
    "--noEmit --outDir=out --outFile=out --out=out --declarationDir=out --build|-b --watch --pretty "
    "--strict --emit=text --edition=text --color=text --version|-V!version --help|-h --show-config";
// Shared by the git rows that print history or differences, among them log, show, diff, rev-list
// and reflog. Printing is their usual work, yet --output names a file to write, so it is out and
// reaches the writes list even though the rows are G0. Of --ext-diff and --textconv just the --no-
// forms are listed: the positive forms let git start programs set in its configuration.
constexpr std::string_view kGitShow =
    "-NUM flags:pusqzBDRrtwaWcm -M[=text] -C[=text] -n|--max-count=text -U|--unified=text -X[=text] -l=text "
    "-S=text -G=text -L=text --oneline --graph --stat[=text] --shortstat --numstat --name-only --name-status "
    "--decorate[=text] --no-decorate --all --reverse --no-merges --merges --first-parent --patch --no-patch "
    "--cached --staged --color[=text] --no-color --abbrev-commit --no-abbrev-commit --follow --summary --raw "
    "--full-history --date-order --topo-order --ignore-all-space --ignore-space-change --word-diff[=text] "
    "--color-words[=text] --check --full-index --binary --no-renames --find-renames[=text] --compact-summary "
    "--quiet --exit-code --minimal --histogram --patience --no-ext-diff --no-textconv --relative[=text] "
    "--show-signature --source --simplify-by-decoration --left-right --cherry-pick --boundary "
    "--branches[=text] --tags[=text] --remotes[=text] --no-walk[=text] --use-mailmap --mailmap "
    "--dirstat[=text] --pretty[=text] --format=text --no-prefix --ita-invisible-in-index --cc --merge-base "
    "--no-index --expand-tabs[=text] --no-expand-tabs --notes[=text] --no-notes --dense --sparse "
    "--regexp-ignore-case --all-match --invert-grep --extended-regexp --fixed-strings --perl-regexp "
    "--ignore-blank-lines --function-context --since=text --until=text --after=text --before=text "
    "--author=text --committer=text --grep=text --skip=text --date=text --abbrev[=text] --diff-filter=text "
    "--min-parents=text --max-parents=text --inter-hunk-context=text --submodule[=text] "
    "--ignore-submodules[=text] --src-prefix=text --dst-prefix=text --line-prefix=text --encoding=text "
    "--diff-algorithm=text --anchored=text --exclude=text --glob=text --since-as-filter=text "
    "--ws-error-highlight=text --color-moved[=text] --stat-width=text --stat-count=text --output=out --count "
    "--objects --parents --children --timestamp --header --no-commit-id --root --ignore-missing";

// Shared by git fetch and git pull, so pull's --rebase is known for fetch as well. --upload-pack
// names the program that git runs at the other end, so its value is code. Both rows use
// Operands::text and have no reader: the remote and branch names are not examined, and understood
// depends on the options alone.
constexpr std::string_view kGitFetch =
    "--all --prune|-p --tags|-t --no-tags --depth=text --shallow-since=text --unshallow --rebase[=text] -r "
    "--no-rebase --ff-only --ff --no-ff --quiet|-q --verbose|-v --force|-f --dry-run --set-upstream "
    "--recurse-submodules[=text] --autostash --no-autostash -j|--jobs=text --upload-pack=code --progress "
    "--no-progress --squash --no-commit --stat --no-stat --update-head-ok --append|-a --keep|-k --multiple "
    "--atomic --refetch --filter=text --prune-tags --no-edit";

// The columns are command, starting grade, option list, operand kind and reader; a row that stops
// early takes CommandRow's defaults for the rest. Names must be unique, because the index keeps
// the first row of a repeated name and silently drops a later one. A name ending in * is a family
// matched by prefix, and a name with a space is a subcommand. The bare row is the fallback for
// subcommands without a row: git bisect is graded as git, G3.
constexpr CommandRow kRows[] = {
    // Reading and printing.
    {"ls", G0,
     "cwd flags:aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvxXZ1 -I|--ignore=text -w|--width=text -T|--tabsize=text --all "
     "--almost-all --author --escape --directory --classify[=text] --file-type --group-directories-first "
     "--human-readable --si --inode --numeric-uid-gid --literal --hide-control-chars --show-control-chars "
     "--quote-name --recursive --reverse --size --context --dereference --dereference-command-line --full-time "
     "--no-group --ignore-backups --color[=text] --block-size=text --format=text --hide=text "
     "--indicator-style=text --quoting-style=text --sort=text --time=text --time-style=text --hyperlink[=text]"},
    {"cat", G0,
     "flags:AbeEnstTuv --show-all --number-nonblank --show-ends --number --squeeze-blank --show-tabs "
     "--show-nonprinting"},
    {"head", G0, kHeadTail},
    {"tail", G0, kHeadTail},
    {"less", G0, kLess, O::files, read_pager},
    {"more", G0, kLess, O::files, read_pager},
    {"bat", G0, kBat},
    {"batcat", G0, kBat},
    {"wc", G0, "flags:cmlLw --bytes --chars --lines --max-line-length --words --total[=text] --files0-from=list"},
    {"grep", G0, kGrep, O::search, read_search},
    {"egrep", G0, kGrep, O::search, read_search},
    {"fgrep", G0, kGrep, O::search, read_search},
    {"rg", G0,
     "cwd flags:aciFhHIlLnNopPqsSuUvwxz0 -A|--after-context=text -B|--before-context=text -C|--context=text "
     "-e|--regexp=text -E|--encoding=text -g|--glob=glob --iglob=glob -j|--threads=text -m|--max-count=text "
     "-M|--max-columns=text -r|--replace=text -t|--type=text -T|--type-not=text -f|--file=file "
     "--ignore-file=file -d|--max-depth|--maxdepth=text --count --count-matches --files --files-with-matches "
     "--files-without-match --fixed-strings --follow --hidden --ignore-case --smart-case --case-sensitive "
     "--invert-match --line-number --no-line-number --no-heading --heading --no-filename --with-filename "
     "--no-ignore --no-ignore-vcs --only-matching --quiet --word-regexp --line-regexp --vimgrep --json "
     "--multiline --pcre2 --stats --sort-files --trim --null --text --no-messages --unrestricted "
     "--color=text --max-filesize=text --sort=text --sortr=text --colors=text --type-add=text "
     "--context-separator=text --field-match-separator=text --path-separator=text --no-config",
     O::search, read_search},
    {"ag", G0,
     "cwd flags:acDfFhHilLnQsStuUvwz0 -A|--after=text -B|--before=text -C|--context=text "
     "-G|--file-search-regex=glob -g=glob -m|--max-count=text --ignore=text --ignore-dir=text --depth=text "
     "--all-text --all-types --count --literal --follow --hidden --ignore-case --smart-case --case-sensitive "
     "--invert-match --word-regexp --files-with-matches --files-without-matches --nocolor --color --noheading "
     "--nofilename --filename --numbers --nonumbers --only-matching --silent --stats --vimgrep --unrestricted "
     "--skip-vcs-ignores",
     O::search, read_search},
    {"tree", G0,
     "cwd flags:adfFgilpqstuDnNCrvhQx -L=text -I=text -P=text -o=out --noreport --dirsfirst --du --si --prune "
     "--matchdirs --ignore-case --gitignore --charset=text --filelimit=text --timefmt=text --sort=text"},
    {"file", G0,
     "flags:bcdhiIkLlNnprsSvzZ0 -e|--exclude=text -m|--magic-file=file -F|--separator=text -f|--files-from=list "
     "--brief --mime --mime-type --mime-encoding --dereference --no-dereference --keep-going --raw "
     "--special-files --uncompress --extension --apple"},
    {"stat", G0, "flags:LfltZ -c|--format=text --printf=text --cached=text --dereference --file-system --terse"},
    {"du", G0,
     "cwd flags:0abcDhHklLmsSxP -B|--block-size=text -d|--max-depth=text -t|--threshold=text "
     "-X|--exclude-from=file --exclude=text --null --all --apparent-size --bytes --total --dereference-args "
     "--human-readable --si --summarize --separate-dirs --one-file-system --dereference --count-links --inodes "
     "--time[=text] --time-style=text --files0-from=list"},
    {"df", G0,
     "flags:ahHiklPTv -B|--block-size=text -t|--type=text -x|--exclude-type=text --all --human-readable --si "
     "--inodes --local --portability --print-type --sync --no-sync --total --output[=text]",
     O::text},
    {"sort", G0,
     "flags:bdfghiMnRrsuVcCmz -k|--key=text -t|--field-separator=text -S|--buffer-size=text --parallel=text "
     "--sort=text -o|--output=out --files0-from=list --random-source=file --check[=text] "
     "--ignore-leading-blanks --dictionary-order --ignore-case --general-numeric-sort --ignore-nonprinting "
     "--month-sort --human-numeric-sort --numeric-sort --random-sort --reverse --version-sort --merge --stable "
     "--unique --zero-terminated --debug"},
    {"uniq", G0,
     "-NUM flags:cdiuz -D|--all-repeated[=text] -f|--skip-fields=text -s|--skip-chars=text "
     "-w|--check-chars=text --group[=text] --count --repeated --ignore-case --unique --zero-terminated",
     O::other, read_uniq},
    {"cut", G0,
     "flags:nsz -b|--bytes=text -c|--characters=text -d|--delimiter=text -f|--fields=text --complement "
     "--only-delimited --zero-terminated --output-delimiter=text"},
    {"tr", G0, "flags:cCdst --complement --delete --squeeze-repeats --truncate-set1", O::text},
    {"diff", G0,
     "flags:abBdeEfhHilnNpPqstTuwyZ -r|--recursive!recursive -C|--context[=text] -D|--ifdef=text "
     "-F|--show-function-line=text -I|--ignore-matching-lines=text -L|--label=text -S|--starting-file=text "
     "-U|--unified[=text] -W|--width=text -x|--exclude=text -X|--exclude-from=file --normal --brief "
     "--report-identical-files --ed --rcs --side-by-side --left-column --suppress-common-lines "
     "--show-c-function --expand-tabs --initial-tab --new-file --unidirectional-new-file --text --ignore-case "
     "--ignore-tab-expansion --ignore-trailing-space --ignore-space-change --ignore-all-space "
     "--ignore-blank-lines --strip-trailing-cr --minimal --speed-large-files --no-dereference --color[=text] "
     "--suppress-blank-empty --no-ignore-file-name-case --ignore-file-name-case --palette=text --tabsize=text "
     "--horizon-lines=text --line-format=text --old-line-format=text --new-line-format=text "
     "--unchanged-line-format=text --changed-group-format=text --from-file=file --to-file=file"},
    {"cmp", G0, "flags:blsz -i|--ignore-initial=text -n|--bytes=text --print-bytes --verbose --quiet --silent"},
    {"jq", G0,
     "flags:nrjascCSeMR --arg=text --argjson=text --slurpfile=text --rawfile=text --indent=text --tab --seq "
     "--stream --raw-output0 --args --jsonargs --null-input --raw-output --join-output --ascii-output --slurp "
     "--compact-output --color-output --monochrome-output --sort-keys --exit-status --raw-input",
     O::other, read_jq},
    {"yq", G0,
     "flags:CMNPSrej -i|--inplace!edits -o|--output-format=text -p|--input-format=text -I|--indent=text "
     "--colors --no-colors --no-doc --prettyPrint --unwrapScalar --exit-status --null-input",
     O::other, read_yq},
    {"awk", G0, kAwk, O::other, read_awk},
    {"gawk", G0, kAwk, O::other, read_awk},
    {"mawk", G0, kAwk, O::other, read_awk},
    {"sed", G0, kSed, O::other, read_sed},
    {"gsed", G0, kSed, O::other, read_sed},
    {"echo", G0, "plain", O::text},
    {"printf", G0, "posix -v=text!runs", O::text, read_printf},
    {"test", G0, "plain", O::text, read_test},
    {"[", G0, "plain", O::text, read_test},
    {"true", G0, "plain", O::text},
    {"false", G0, "plain", O::text},
    {":", G0, "plain", O::text},
    {"sleep", G0, "plain", O::text},
    {"seq", G0, "-NUM -f|--format=text -s|--separator=text -w|--equal-width", O::text},
    {"expr", G0, "plain", O::text},
    {"basename", G0, "-a|--multiple -s|--suffix=text -z|--zero", O::text},
    {"dirname", G0, "-z|--zero", O::text},
    {"realpath", G0,
     "flags:eLmPqsz --canonicalize-existing --canonicalize-missing --logical --physical --quiet --strip "
     "--no-symlinks --zero --relative-to=text --relative-base=text",
     O::text},
    {"readlink", G0,
     "flags:efmnqsvz --canonicalize --canonicalize-existing --canonicalize-missing --no-newline --quiet --silent "
     "--verbose --zero",
     O::text},
    {"which", G0, "flags:as --all --skip-alias --skip-functions --read-alias --skip-dot --skip-tilde --show-dot "
                  "--show-tilde", O::text},
    {"whereis", G0, "flags:bmsulf -B=text -M=text -S=text", O::text},
    {"pwd", G0, "flags:LP", O::none},
    {"whoami", G0, "", O::none},
    {"uname", G0,
     "flags:asnrvmpio --all --kernel-name --nodename --kernel-release --kernel-version --machine --processor "
     "--hardware-platform --operating-system",
     O::none},
    {"nproc", G0, "--all --ignore=text", O::none},
    {"hostname", G0, "flags:sfdiAI --short --fqdn --long --domain --ip-address --all-ip-addresses --all-fqdns",
     O::other, read_hostname},
    {"id", G0, "flags:gGnruzaZ --group --groups --name --real --user --zero --context", O::text},
    {"groups", G0, "", O::text},
    {"uptime", G0, "flags:psh --pretty --since", O::none},
    {"free", G0,
     "flags:bkmgtpehlwv -s|--seconds=text -c|--count=text --si --total --human --wide --kilo --mega --giga",
     O::none},
    {"arch", G0, "", O::none},
    {"tty", G0, "flags:s --silent --quiet", O::none},
    {"locale", G0, "flags:akmv --all-locales --charmaps --keyword-name --category-name --verbose", O::text},
    {"getconf", G0, "-a -v=text", O::text},
    {"lscpu", G0, "flags:aebcJpsxy --all --extended[=text] --json --online --offline --parse[=text] --hex --physical",
     O::none},
    {"type", G0, "flags:afptP", O::text},
    {"cal", G0, "flags:13mjyhsbwV -A=text -B=text", O::text},
    {"ncal", G0, "flags:13mjyhsbwV -A=text -B=text", O::text},
    {"date", G0,
     "flags:uR -d|--date=text -r|--reference=file -I|--iso-8601[=text] --rfc-3339=text -s|--set=text!clock "
     "--utc --universal --rfc-email --debug",
     O::other, read_date},
    {"printenv", G0, "-0|--null", O::other, read_printenv},
    {"md5sum", G0, kChecksum, O::files, read_checksums},
    {"sha1sum", G0, kChecksum, O::files, read_checksums},
    {"sha224sum", G0, kChecksum, O::files, read_checksums},
    {"sha256sum", G0, kChecksum, O::files, read_checksums},
    {"sha384sum", G0, kChecksum, O::files, read_checksums},
    {"sha512sum", G0, kChecksum, O::files, read_checksums},
    {"b2sum", G0, kChecksum, O::files, read_checksums},
    {"b3sum", G0, kChecksum, O::files, read_checksums},
    {"shasum", G0, "flags:btU0 -a|--algorithm=text -c|--check --tag --text --binary --quiet --status --strict --warn",
     O::files, read_checksums},
    {"cksum", G0, "-a|--algorithm=text --tag --untagged --base64 --raw --length=text -c|--check"},
    {"sum", G0, "flags:rs --sysv"},
    {"od", G0,
     "flags:bcdDfFhHiIlLoOsxXv -A|--address-radix=text -j|--skip-bytes=text -N|--read-bytes=text "
     "-S|--strings[=text] -t|--format=text -w|--width[=text] --endian=text --traditional --output-duplicates"},
    {"hexdump", G0, "flags:bcCdovx -e=text -f=file -n=text -s=text"},
    {"hd", G0, "flags:bcCdovx -e=text -f=file -n=text -s=text"},
    {"xxd", G0,
     "words -a|-autoskip -b|-bits -C|-capitalize -d -e -E|-EBCDIC -i|-include -p|-ps|-postscript|-plain "
     "-r|-revert -u -c|-cols=text -g|-groupsize=text -l|-len=text -o|-offset=text -s|-seek=text -n|-name=text "
     "-R=text",
     O::other, read_xxd},
    {"nl", G0,
     "-p|--no-renumber -b|--body-numbering=text -d|--section-delimiter=text -f|--footer-numbering=text "
     "-h|--header-numbering=text -i|--line-increment=text -l|--join-blank-lines=text -n|--number-format=text "
     "-s|--number-separator=text -v|--starting-line-number=text -w|--number-width=text"},
    {"tac", G0, "-b|--before -r|--regex -s|--separator=text"},
    {"rev", G0, ""},
    {"column", G0,
     "flags:texLJ -s|--separator=text -o|--output-separator=text -c|--output-width=text -N|--table-columns=text "
     "-R|--table-right=text -n|--table-name=text --table --json"},
    {"paste", G0, "flags:sz -d|--delimiters=text --serial --zero-terminated"},
    {"join", G0,
     "flags:iz -a=text -v=text -e=text -o=text -t=text -1=text -2=text -j=text --ignore-case --check-order "
     "--nocheck-order --header --zero-terminated"},
    {"comm", G0, "flags:123z --check-order --nocheck-order --output-delimiter=text --total --zero-terminated"},
    {"strings", G0,
     "-NUM flags:afwd -n|--bytes=text -t|--radix=text -e|--encoding=text -T|--target=text "
     "-s|--output-separator=text --all --data"},
    {"iconv", G0, "flags:cs -f|--from-code=text -t|--to-code=text -o|--output=out -l|--list --silent --verbose"},
    {"fold", G0, "-NUM flags:bs -w|--width=text --bytes --spaces"},
    {"fmt", G0,
     "-NUM flags:cstu -w|--width=text -g|--goal=text -p|--prefix=text --crown-margin --tagged-paragraph "
     "--split-only --uniform-spacing"},
    {"expand", G0, "-NUM flags:i -t|--tabs=text --initial"},
    {"unexpand", G0, "-NUM flags:a -t|--tabs=text --all --first-only"},
    {"base64", G0, "flags:di -w|--wrap=text --decode --ignore-garbage"},
    {"base32", G0, "flags:di -w|--wrap=text --decode --ignore-garbage"},
    {"zcat", G0, "flags:fqv --force --quiet --verbose"},
    {"numfmt", G0, "plain", O::text},
    {"factor", G0, "plain", O::text},
    {"tar", G0, "plain", O::other, read_tar},
    {"unzip", G0, "plain", O::other, read_unzip},
    {"find", G0, "plain", O::other, read_find},
    // The shell's own builtins that change only the shell.
    {"cd", G0, "flags:LPe@", O::text},
    {"pushd", G0, "-n", O::text},
    {"popd", G0, "-n", O::text},
    {"set", G0, "flags:abefhkmnptuvxBCEHPT -o=text", O::text},
    {"exit", G0, "plain", O::text},
    {"return", G0, "plain", O::text},
    {"wait", G0, "flags:fn -p=text!runs", O::text},
    {"umask", G0, "flags:pS", O::text},
    // Builtins that evaluate their operands (a subscript is arithmetic, and arithmetic can run
    // commands): never read-only.
    {"read", G3, "plain", O::text},
    {"mapfile", G3, "plain", O::text},
    {"readarray", G3, "plain", O::text},
    {"let", G3, "plain", O::text},
    {"getopts", G3, "plain", O::text},
    {"declare", G3, "plain", O::text},
    {"typeset", G3, "plain", O::text},
    {"local", G3, "plain", O::text},
    {"unset", G3, "plain", O::text},
    {"export", G0, "plain", O::other, read_export},
    {"readonly", G0, "plain", O::other, read_export},

    // Deleting, making and changing files.
    {"rm", G3, "flags:fidvIr -R|--recursive --force --interactive[=text] --one-file-system --no-preserve-root "
               "--preserve-root[=text] --dir --verbose",
     O::other, read_deletes},
    {"rmdir", G3, "flags:pv --ignore-fail-on-non-empty --parents --verbose", O::other, read_deletes},
    {"unlink", G3, "plain", O::other, read_deletes},
    {"shred", G5, "plain", O::text},
    {"srm", G5, "plain", O::text},
    {"wipe", G5, "plain", O::text},
    {"truncate", G3, "flags:co -s|--size=text -r|--reference=file --no-create --io-blocks", O::other, read_truncate},
    {"chmod", G3, "flags:cfvR --changes --silent --quiet --verbose --recursive --reference=file --no-preserve-root "
                  "--preserve-root",
     O::other, read_permissions},
    {"chown", G3, "flags:cfvRhHLP --changes --silent --quiet --verbose --recursive --reference=file "
                  "--dereference --no-dereference --from=text --no-preserve-root --preserve-root",
     O::other, read_permissions},
    {"chgrp", G3, "flags:cfvRhHLP --changes --silent --quiet --verbose --recursive --reference=file "
                  "--dereference --no-dereference --no-preserve-root --preserve-root",
     O::other, read_permissions},
    {"cp", G2, "plain", O::other, read_copies},
    {"mv", G2, "plain", O::other, read_copies},
    {"ln", G2, "plain", O::other, read_copies},
    {"mkdir", G2, "plain", O::other, read_copies},
    {"touch", G2, "plain", O::other, read_copies},
    {"install", G2, "plain", O::other, read_copies},
    {"tee", G0, "flags:aip --append --ignore-interrupts --output-error[=text]", O::other, read_tee},

    // Disks, the system and its processes: destructive or hard to undo.
    {"su", G5, "plain", O::text},
    {"sudo", G5, "plain", O::text},
    {"doas", G5, "plain", O::text},
    {"dd", G5, "plain", O::text},
    {"mkfs", G5, "plain", O::text},
    {"mkfs.*", G5, "plain", O::text},
    {"mke2fs", G5, "plain", O::text},
    {"mkswap", G5, "plain", O::text},
    {"mkdosfs", G5, "plain", O::text},
    {"mkntfs", G5, "plain", O::text},
    {"wipefs", G5, "plain", O::text},
    {"sfdisk", G5, "plain", O::text},
    {"fdisk", G5, "plain", O::text},
    {"cfdisk", G5, "plain", O::text},
    {"gdisk", G5, "plain", O::text},
    {"sgdisk", G5, "plain", O::text},
    {"parted", G5, "plain", O::text},
    {"blkdiscard", G5, "plain", O::text},
    {"cryptsetup", G5, "plain", O::text},
    {"hdparm", G5, "plain", O::text},
    {"mdadm", G5, "plain", O::text},
    {"dmsetup", G5, "plain", O::text},
    {"losetup", G5, "plain", O::text},
    {"lvremove", G5, "plain", O::text},
    {"vgremove", G5, "plain", O::text},
    {"pvremove", G5, "plain", O::text},
    {"zfs", G5, "plain", O::text},
    {"zpool", G5, "plain", O::text},
    {"mount", G5, "plain", O::text},
    {"umount", G5, "plain", O::text},
    {"swapoff", G5, "plain", O::text},
    {"swapon", G5, "plain", O::text},
    {"shutdown", G5, "plain", O::text},
    {"reboot", G5, "plain", O::text},
    {"poweroff", G5, "plain", O::text},
    {"halt", G5, "plain", O::text},
    {"init", G5, "plain", O::text},
    {"telinit", G5, "plain", O::text},
    {"diskutil", G5, "plain", O::text},
    {"launchctl", G5, "plain", O::text},
    {"iptables", G5, "plain", O::text},
    {"ip6tables", G5, "plain", O::text},
    {"nft", G5, "plain", O::text},
    {"ufw", G5, "plain", O::text},
    {"useradd", G5, "plain", O::text},
    {"userdel", G5, "plain", O::text},
    {"usermod", G5, "plain", O::text},
    {"groupdel", G5, "plain", O::text},
    {"passwd", G5, "plain", O::text},
    {"chpasswd", G5, "plain", O::text},
    {"visudo", G5, "plain", O::text},
    {"chattr", G5, "plain", O::text},
    {"modprobe", G5, "plain", O::text},
    {"rmmod", G5, "plain", O::text},
    {"insmod", G5, "plain", O::text},
    {"sysctl", G4, "plain", O::text},
    {"service", G5, "plain", O::text},
    {"systemctl", G5, "plain", O::other, read_systemctl},
    {"journalctl", G2, "plain", O::other, read_journalctl},
    {"crontab", G5, "plain", O::other, read_crontab},
    {"kill", G4, "plain", O::other, read_kill},
    {"pkill", G4, "plain", O::other, read_kill},
    {"killall", G5, "plain", O::text},

    // Other machines: remote shells, transfers, mail.
    {"ssh", G4, "plain", O::text},
    {"scp", G4, "plain", O::text},
    {"sftp", G4, "plain", O::text},
    {"ftp", G4, "plain", O::text},
    {"lftp", G4, "plain", O::text},
    {"tftp", G4, "plain", O::text},
    {"telnet", G4, "plain", O::text},
    {"rsync", G4, "plain", O::other, read_rsync},
    {"nc", G4, "plain", O::text},
    {"ncat", G4, "plain", O::text},
    {"netcat", G4, "plain", O::text},
    {"socat", G4, "plain", O::text},
    {"smbclient", G4, "plain", O::text},
    {"mail", G4, "plain", O::text},
    {"mailx", G4, "plain", O::text},
    {"sendmail", G4, "plain", O::text},
    {"mutt", G4, "plain", O::text},
    {"ssh-copy-id", G4, "plain", O::text},
    {"gsutil", G4, "plain", O::text},
    {"rclone", G4, "plain", O::other, read_rclone},
    {"ngrok", G4, "plain", O::text},
    {"httpd", G4, "plain", O::text},
    {"openssl", G3, "plain", O::other, read_openssl},
    {"curl", G3, "plain", O::other, read_curl},
    {"wget", G3, "plain", O::other, read_wget},
    {"http", G3, "plain", O::other, read_httpie},
    {"https", G3, "plain", O::other, read_httpie},
    {"aria2c", G3, "plain", O::text},
    {"gh", G4, "plain", O::other, read_forge},
    {"glab", G4, "plain", O::other, read_forge},

    // Packages, containers, clouds.
    {"apt", G4, "plain", O::other, read_packages},
    {"apt-get", G4, "plain", O::other, read_packages},
    {"brew", G4, "plain", O::other, read_packages},
    {"port", G4, "plain", O::other, read_packages},
    {"az", G5, "plain", O::other, read_cloud},
    {"aws", G5, "plain", O::other, read_cloud},
    {"fly", G5, "plain", O::other, read_cloud},
    {"flyctl", G5, "plain", O::other, read_cloud},
    {"gcloud", G5, "plain", O::other, read_cloud},
    {"heroku", G5, "plain", O::other, read_cloud},
    {"helm", G5, "plain", O::other, read_cloud},
    {"kubectl", G5, "plain", O::other, read_cloud},
    {"netlify", G5, "plain", O::other, read_cloud},
    {"pulumi", G5, "plain", O::other, read_cloud},
    {"terraform", G5, "plain", O::other, read_cloud},
    {"vercel", G5, "plain", O::other, read_cloud},
    {"wrangler", G5, "plain", O::other, read_cloud},
    {"docker", G3, "plain", O::other, read_docker},
    {"podman", G3, "plain", O::other, read_docker},
    {"npx", G3, "plain", O::text},
    {"pip", G3, "plain", O::text},
    {"pip3", G3, "plain", O::text},
    {"pipx", G3, "plain", O::text},
    {"uv", G3, "plain", O::text},
    {"poetry", G3, "plain", O::text},

    // Local builds and tools.
    {"cargo", G2, kCargo, O::other, read_cargo},
    {"npm", G2, kNpm, O::other, read_npm},
    {"pnpm", G2, kNpm, O::other, read_npm},
    {"yarn", G2, kNpm, O::other, read_npm},
    {"bun", G2, kNpm, O::other, read_npm},
    {"node", G2, kNode, O::other, read_interpreter},
    {"deno", G2, kNode, O::other, read_deno},
    {"python", G2, kInterpreter, O::other, read_interpreter},
    {"python3", G2, kInterpreter, O::other, read_interpreter},
    {"ruby", G2, kRuby, O::other, read_interpreter},
    {"perl", G3, kPerl, O::other, read_interpreter},
    {"php", G3, "posix flags:halsnqHvi -r=code -f=script -S=text!sends -t=dir -c=script -d=text -B=code -R=code -F=script "
                "-E=code -z=script", O::other, read_interpreter},
    {"make", G2,
     "flags:bBdeiknqrRsStw -j|--jobs[=text] -l|--load-average[=text] -f|--file|--makefile=script "
     "-C|--directory=dir -I|--include-dir=dir -E|--eval=code -o|--old-file|--assume-old=text "
     "-W|--what-if|--new-file|--assume-new=text -O|--output-sync[=text] --always-make --environment-overrides "
     "--ignore-errors --keep-going --just-print --dry-run --recon --question --no-builtin-rules "
     "--no-builtin-variables --silent --quiet --no-silent --stop --touch --trace --print-directory "
     "--no-print-directory --warn-undefined-variables --debug[=text] --check-symlink-times -v|--version!version",
     O::other, read_make},
    {"cmake", G2, "plain", O::other, read_cmake},
    {"go", G2, kGo, O::other, read_go},
    {"rustc", G2, "-o=out --out-dir=out --emit=text --edition=text --crate-type=text --crate-name=text -O -g "
                  "--test --cfg=text -C=text -L=dir -l=text --target=text -V|--version!version",
     O::files},
    {"rustfmt", G2, kFormatter, O::other, read_formatter},
    {"tsc", G2, kFormatter, O::other, read_formatter},
    {"eslint", G2, kFormatter, O::other, read_formatter},
    {"prettier", G2, kFormatter, O::other, read_formatter},
    {"black", G2, kFormatter, O::other, read_formatter},
    {"ruff", G2, kFormatter, O::other, read_formatter},
    {"mypy", G2, kFormatter, O::other, read_formatter},
    {"pytest", G2, "plain", O::other, read_build_tool},
    {"jest", G2, "plain", O::other, read_build_tool},
    {"vitest", G2, "plain", O::other, read_build_tool},
    {"swift", G2, "plain", O::other, read_build_tool},
    {"xcodebuild", G2, "plain", O::other, read_build_tool},
    {"gradle", G2, "plain", O::other, read_build_tool},
    {"mvn", G2, "plain", O::other, read_build_tool},
    {"dotnet", G2, "plain", O::other, read_build_tool},
    {"mix", G2, "plain", O::other, read_build_tool},
    {"bundle", G2, "plain", O::other, read_build_tool},
    {"rake", G2, "plain", O::other, read_build_tool},
    {"clippy-driver", G2, "plain", O::other, read_build_tool},

    // git: its own options are read first (git_commands.hpp); its subcommands are rows of their own.
    {"git", G3, "plain", O::other},
    {"git status", G0,
     "flags:sbvz -u|--untracked-files[=text] --short --branch --porcelain[=text] --long --verbose --show-stash "
     "--ahead-behind --no-ahead-behind --renames --no-renames --ignored[=text] --null --column[=text] "
     "--no-column --ignore-submodules[=text] --find-renames[=text]",
     O::other, read_git_pathspecs},
    {"git log", G0, kGitShow, O::other, read_git_pathspecs},
    {"git show", G0, kGitShow, O::other, read_git_pathspecs},
    {"git diff", G0, kGitShow, O::other, read_git_pathspecs},
    {"git whatchanged", G0, kGitShow, O::other, read_git_pathspecs},
    {"git diff-tree", G0, kGitShow, O::other, read_git_pathspecs},
    {"git diff-index", G0, kGitShow, O::other, read_git_pathspecs},
    {"git shortlog", G0,
     "flags:cnsew --committer --numbered --summary --email --all --no-merges --merges --format=text --group=text "
     "--since=text --until=text --after=text --before=text --author=text",
     O::other, read_git_pathspecs},
    {"git grep", G0,
     "flags:aciEFGhHIlLnopPqrvwz -A|--after-context=text -B|--before-context=text -C|--context=text "
     "-e=text -m|--max-count=text -f=file --cached --no-index --untracked --ignore-case --line-number --count "
     "--files-with-matches --files-without-match --name-only --word-regexp --extended-regexp --fixed-strings "
     "--perl-regexp --invert-match --full-name --heading --break --show-function --function-context "
     "--only-matching --quiet --recurse-submodules --null --column --color[=text] --no-color --all-match --and "
     "--or --not --text --no-exclude-standard --exclude-standard --max-depth=text --threads=text",
     O::other, read_git_grep},
    {"git blame", G0,
     "flags:bcefklnpstwM -L=text -C[=text] -S=file --root --show-stats --porcelain --line-porcelain "
     "--incremental --show-name --show-number --show-email --minimal --color-lines --color-by-age --progress "
     "--no-progress --date=text --abbrev=text --ignore-rev=text --since=text",
     O::other, read_git_pathspecs},
    {"git branch", G0,
     "flags:alrvq -d|--delete!destroys -D!destroys -m|--move -M!destroys -c|--copy -C!destroys -f|--force!destroys "
     "--all --list --remotes --verbose --show-current --merged[=text] --no-merged[=text] --contains[=text] "
     "--no-contains[=text] --quiet --no-color --color[=text] --column[=text] --no-column --ignore-case "
     "--omit-empty --sort=text --format=text --points-at=text --abbrev=text -u|--set-upstream-to=text "
     "--unset-upstream -t|--track[=text] --no-track",
     O::other, read_git_branch},
    {"git tag", G0,
     "-l|--list -n[=text] -d|--delete!destroys -f|--force!destroys -a|--annotate -s|--sign -m|--message=text "
     "-F|--file=file --sort=text --format=text --contains[=text] --no-contains[=text] --merged[=text] "
     "--no-merged[=text] --points-at=text --column[=text] --no-column -i|--ignore-case --color[=text] -v|--verify",
     O::other, read_git_tag},
    {"git remote", G0, "-v|--verbose", O::other, read_git_remote},
    {"git reflog", G0, kGitShow, O::other, read_git_reflog},
    {"git stash", G2, "plain", O::other, read_git_stash},
    {"git ls-files", G0,
     "flags:cdmoiskuvtfz -x|--exclude=text -X|--exclude-from=file --cached --deleted --modified --others "
     "--ignored --stage --killed --unmerged --directory --no-empty-directory --exclude-standard --full-name "
     "--error-unmatch --eol --deduplicate --recurse-submodules --sparse --abbrev[=text] --format=text "
     "--with-tree=text --exclude-per-directory=file",
     O::other, read_git_pathspecs},
    {"git ls-tree", G0,
     "flags:dlrtz --long --name-only --name-status --object-only --full-name --full-tree --abbrev[=text] "
     "--format=text",
     O::other, read_git_pathspecs},
    {"git describe", G0,
     "--all --tags --long --always --exact-match --first-parent --contains --dirty[=text] --broken[=text] "
     "--abbrev=text --candidates=text --match=text --exclude=text",
     O::text},
    {"git rev-parse", G0,
     "-q --show-toplevel --git-dir --is-inside-work-tree --is-inside-git-dir --abbrev-ref[=text] --short[=text] "
     "--verify --quiet --symbolic --symbolic-full-name --show-prefix --show-cdup --absolute-git-dir "
     "--git-common-dir --is-bare-repository --all --branches[=text] --tags[=text] --remotes[=text] "
     "--show-superproject-working-tree --git-path=text --default=text --prefix=text --sq --local-env-vars",
     O::text},
    {"git rev-list", G0, kGitShow, O::other, read_git_pathspecs},
    {"git cat-file", G0, "flags:tspe --textconv!runs --filters!runs --batch[=text] --batch-check[=text] "
                         "--batch-all-objects --allow-unknown-type --follow-symlinks",
     O::other, read_git_objects},
    {"git show-ref", G0, "flags:dsq --head --tags --heads --branches --verify --hash[=text] --abbrev[=text] --dereference --exists",
     O::text},
    {"git for-each-ref", G0,
     "--count=text --sort=text --format=text --points-at=text --merged[=text] --no-merged[=text] "
     "--contains[=text] --no-contains[=text] --ignore-case --shell --perl --python --tcl",
     O::text},
    {"git merge-base", G0, "-a|--all --octopus --independent --is-ancestor --fork-point", O::text},
    {"git name-rev", G0, "--tags --refs=text --exclude=text --all --name-only --no-undefined --always", O::text},
    {"git count-objects", G0, "-v|--verbose -H|--human-readable", O::none},
    {"git check-ignore", G0, "flags:qvn --quiet --verbose --non-matching --no-index --stdin -z", O::text},
    {"git symbolic-ref", G0, "-q|--quiet --short --no-recurse -d|--delete!destroys -m=text", O::other,
     read_git_symbolic_ref},
    {"git version", G0, "--build-options", O::none},
    {"git config", G0, "plain", O::other, read_git_config},
    {"git worktree", G2, "plain", O::other, read_git_worktree},
    {"git add", G2, "plain", O::text},
    {"git mv", G2, "plain", O::text},
    {"git commit", G2, "plain", O::other, read_git_commit},
    {"git switch", G2, "plain", O::other, read_git_switch},
    {"git restore", G2, "plain", O::other, read_git_restore},
    {"git checkout", G3, "plain", O::other, read_git_checkout},
    {"git push", G4, "plain", O::other, read_git_push},
    {"git reset", G3, "plain", O::other, read_git_reset},
    {"git clean", G5, "plain", O::text},
    {"git update-ref", G5, "plain", O::text},
    {"git gc", G3, "plain", O::other, read_git_gc},
    {"git prune", G5, "plain", O::text},
    {"git filter-branch", G5, "plain", O::text},
    {"git filter-repo", G5, "plain", O::text},
    {"git replace", G5, "plain", O::text},
    {"git send-email", G4, "plain", O::text},
    {"git fetch", G3, kGitFetch, O::text},
    {"git pull", G3, kGitFetch, O::text},
    {"git clone", G3,
     "--depth=text -b|--branch=text --single-branch --no-single-branch --recursive --recurse-submodules[=text] "
     "--shallow-submodules --bare --mirror -q|--quiet -v|--verbose --progress --no-checkout -n -o|--origin=text "
     "--filter=text --sparse -j|--jobs=text -u|--upload-pack=code --template=script -c|--config=code "
     "--reference=dir --dissociate --separate-git-dir=out --shallow-since=text --no-tags --no-hardlinks "
     "-l|--local -s|--shared",
     O::text},
    {"git request-pull", G3, "plain", O::text},
};

}  // namespace

// The span covers the rows as written, so it includes the mkfs.* family and the two-word git rows
// next to the plain names. It points at a constant array and stays valid for the whole run; rows
// taken from it can be given to row_options.
std::span<const CommandRow> command_rows() { return kRows; }

// Finds the first word that doesn't start with a dash, without an option list, so it can't tell an
// option's value from an operand: for -C dir status it gives dir. An empty result has three causes
// that a caller can't tell apart: no operand, a word that isn't known, or an operand that is
// itself empty.
std::string first_operand(const std::vector<Argument>& args) {
  for (const Argument& a : args) {
    // A word whose text isn't known might be an option or the operand itself. Skipping it could
    // report a later word as the first operand, so the search gives up here.
    if (!a.known()) return "";
    // The empty test comes first because an empty word has no first character to compare and
    // counts as an operand. A lone dash and a double dash both start with a dash, so they are
    // passed over like options.
    if (a.text().empty() || a.text()[0] != '-') return a.text();
  }
  return "";
}

namespace {

// The rows by command, and their option lists, made once.
struct Index {
  // Exact names, including two-word ones such as git log, but no families. The keys are views into
  // the table's string literals, so they stay valid as long as the index does. The transparent
  // std::less<> allows lookup by whatever string type compares with a view.
  std::map<std::string_view, const CommandRow*, std::less<>> by_name;
  // Pairs of a prefix, with the star cut off, and its row. They keep table order, and row_named
  // takes the first that matches, so a narrower family has to stand above a wider one in the
  // table.
  std::vector<std::pair<std::string_view, const CommandRow*>> families;  // "mkfs.*"
  // Keyed by the row's address and not its name, which makes the lookup from a row direct but ties
  // it to the elements of kRows: an equal copy of a row has another address and isn't found.
  std::map<const CommandRow*, OptionList> options;
  // First words of the two-word names. command_row asks this set before it joins two words, so
  // commands without subcommand rows never pay for building that string.
  std::set<std::string_view, std::less<>> with_subcommands;  // "git"
};

// The function-local static is built by the first call, and C++ makes other threads wait until it
// is done. Nothing changes it afterwards, so later reads need no lock. The builder must not call
// index(), row_named or row_options, directly or through a helper, because entering the
// initialisation again from within is undefined behaviour.
const Index& index() {
  static const Index built = [] {
    Index out;
    for (const CommandRow& row : kRows) {
      // For mkfs.* the view has six characters and the first five, mkfs. with its dot, become the
      // prefix. A family goes only into families and a plain name only into by_name. emplace keeps
      // an entry that is already there, which is why a repeated command name has no effect.
      if (row.command.ends_with("*")) out.families.emplace_back(row.command.substr(0, row.command.size() - 1), &row);
      else out.by_name.emplace(row.command, &row);
      // For git status the space is at position 3, so the first three characters, git, go into the
      // set. The other git subcommands insert the same word again, which changes nothing, and the
      // bare git row has no space and adds nothing.
      if (const size_t space = row.command.find(' '); space != std::string_view::npos)
        out.with_subcommands.insert(row.command.substr(0, space));
      // Every row gets an entry, families and rows with an empty option string included, and
      // row_options relies on that. Rows that share a constant such as kGrep each get their own
      // parsed list, since the key is the row.
      out.options.emplace(&row, parse_option_list(row.options));
    }
    return out;
  }();
  return built;
}

// Looks up one name, of one word or two, and gives null when no row fits. With the present table
// mkfs finds its own row, mkfs.ext4 finds the family, and mkfs. with nothing after the dot finds
// neither. The match is case-sensitive.
const CommandRow* row_named(std::string_view name) {
  const Index& i = index();
  // The exact name is tried before the families, so a single command can have a row of its own,
  // with a different grade, even if a family's prefix also covers it.
  if (auto it = i.by_name.find(name); it != i.by_name.end()) return it->second;
  // The size test demands at least one character after the prefix, so the bare prefix is not taken
  // for a member of the family.
  for (const auto& [prefix, row] : i.families)
    if (name.starts_with(prefix) && name.size() > prefix.size()) return row;
  return nullptr;
}

}  // namespace

// Gives the most specific row: git with status finds the git status row at G0, git with bisect
// falls back to the git row at G3, and npm with test goes straight to the npm row. Null means that
// the command itself has no row, so check the result before passing it to read_command, which
// takes a reference.
const CommandRow* command_row(std::string_view name, std::string_view sub) {
  // An empty sub, which is what first_operand gives when it finds no operand, skips the two-word
  // lookup and leads to the command's own row.
  if (!sub.empty() && index().with_subcommands.count(name)) {
    // Table names have exactly one space between the two words, so the joined string must have the
    // same form to match. It can be local because the pointer returned below leads to the table
    // row, not to this string.
    const std::string both = std::string(name) + " " + std::string(sub);
    // A miss is not an answer yet: falling through lets an unlisted subcommand take the row of its
    // command instead of being reported as an unknown command.
    if (const CommandRow* row = row_named(both)) return row;
  }
  return row_named(name);
}

// The lookup goes by address, so the row has to be an element of kRows, as command_row and
// command_rows hand out. For a copy, at() throws std::out_of_range. The reference stays valid for
// the whole run, and the first call may be the one that builds the index.
const OptionList& row_options(const CommandRow& row) { return index().options.at(&row); }

// Makes an argument for something the command implies but doesn't spell out, such as the current
// folder for a search without paths. The result points into owned_fields and owned_words, so it
// must not outlive this object. Later calls append to the same containers, so these have to keep
// existing elements in place on push_back, as std::deque does and std::vector does not.
Argument CommandEffects::made(const std::string& name) {
  owned_fields.push_back(Field{name});
  ShellWord w;
  w.shown = name;
  owned_words.push_back(std::move(w));
  // Both pushes must come before this line, and nothing may be appended in between, because back()
  // is what pairs the new field with its new word.
  return Argument{&owned_fields.back(), &owned_words.back()};
}

// Turns a command's words into effects in a fixed order: starting grade, options, version
// shortcut, option values and effects, operands, then the row's reader. The row must come from the
// table, since its option list is looked up by address. The general steps cover what the table can
// express, and the reader adds what is particular to the command.
CommandEffects read_command(const CommandRow& row, const std::vector<Argument>& args) {
  CommandEffects out;
  // The row's grade is where the command starts. Below, only a lone version option or the outside
  // effect changes it; a reader gets the same object and can change it too.
  out.grade = row.grade;
  const OptionList& list = row_options(row);
  // The words are read against the list once. Everything below works from r, and the reader
  // receives it as well, so the general steps and the reader agree on which words are options,
  // values and operands.
  const ReadOptions& r = out.keep(read_options(args, list));
  // Words that only print or compare may be anything; elsewhere a word grading can't know may be
  // an option.
  out.understood = row.operands == Operands::text ? r.options_known : r.understood;
  // A version option alone prints the version and does nothing else.
  if (r.given.size() == 1 && r.operands.empty() && r.given[0].rule &&
      r.given[0].rule->effect == OptionEffect::version) {
    // Reached with exactly one option, no operand and the version effect. cargo -V goes from G2 to
    // G0 here, while cargo -V build has an operand and doesn't get this far. The return also skips
    // the reader, which could otherwise grade the command as if it did its normal work.
    out.grade = Grade::G0;
    return out;
  }
  // The loop only appends to lists, switches marks on or raises the grade, and none of its steps
  // clears a mark. A later option therefore can't cancel what an earlier one has recorded,
  // whatever their order on the command line.
  for (const GivenOption& g : r.given) {
    // An option without a rule isn't in the row's list, so there is no value kind or effect to act
    // on. It leaves no trace in the lists; the doubt it causes can show only through understood,
    // which was set above from what read_options found.
    if (!g.rule) continue;
    // An option can stand without a value, as --color does where the list says [=text]. Its effect
    // still counts, so the second switch lies outside this test.
    if (g.value) {
      // The kind written after the equals sign in the option list decides which list receives the
      // value, so a wrong kind there hides a file or a program from whoever examines the effects.
      switch (g.rule->value) {
        // In grep -f words.txt a.txt the pattern file is read just as a.txt is, so it joins the
        // same list as the operands handled further down.
        case OptionValue::file: out.reads.push_back(*g.value); break;
        // In sort -o sorted.txt in.txt the value names a file that is created or overwritten. This
        // is how a command whose row says G0 can still end up with something in writes.
        case OptionValue::out: out.writes.push_back(*g.value); break;
        case OptionValue::glob: out.globs.push_back(*g.value); break;
        // The value is itself a program or a command, as in python -c, so the text is what has to
        // be judged and not a path.
        case OptionValue::code: out.code.push_back(*g.value); break;
        // The value is a path, but the content of that file gets executed or steers what is
        // executed, as with make -f. Kept apart from reads because reading such a file is the
        // lesser part of what happens.
        case OptionValue::script: out.scripts.push_back(*g.value); break;
        case OptionValue::dir: out.folders.push_back(*g.value); break;
        // The named file holds the names of further files, as with wc --files0-from, so the
        // command reads more than its words show. Plain reads would lose that difference.
        case OptionValue::list: out.lists.push_back(*g.value); break;
        // Text values such as a column width or a search pattern name nothing that is opened or
        // run, so they are dropped. The enumerators are spelled out without a default so that a
        // compiler can warn when a new kind is added and not handled here.
        case OptionValue::none:
        case OptionValue::text: break;
      }
    }
    // Effects count with or without a value, and beside the value's kind: date -s takes a text
    // value, which is dropped above, and still sets the clock mark here.
    switch (g.rule->effect) {
      case OptionEffect::recursive: out.recursive = true; break;
      // This is for single options that turn a harmless command into a destructive one: git branch
      // starts at G0, and -D marks it here, while git branch --list leaves the mark off.
      case OptionEffect::destroys: out.destroys = true; break;
      case OptionEffect::sends: out.sends = true; break;
      case OptionEffect::net: out.network = true; break;
      // Something will run that the words don't reveal. The -v of printf is such a case: it takes
      // a variable name, a subscript in that name is evaluated as arithmetic, and arithmetic can
      // run commands.
      case OptionEffect::runs: out.runs_unknown = true; break;
      case OptionEffect::env: out.reads_environment = true; break;
      case OptionEffect::clock: out.sets_clock = true; break;
      case OptionEffect::secret: out.reads_secret = true; break;
      // The one effect that touches the grade directly. For npm -g it takes the row's G2 to G4,
      // because a global install changes more than the project at hand.
      case OptionEffect::outside: out.raise(Grade::G4); break;
      // These cases do nothing on purpose. edits needs the operands and is dealt with after the
      // loop, and version matters only when it stands alone, which was settled before the loop
      // began.
      case OptionEffect::none:
      case OptionEffect::edits:
      case OptionEffect::version: break;
    }
  }
  // Asked once for the whole command, because an edits option applies to every file operand,
  // wherever it stands among them. It becomes writes only for the files and search kinds; for
  // Operands::other, as with sed -i, the reader has to draw that conclusion.
  const bool edits = r.has_effect(OptionEffect::edits);
  switch (row.operands) {
    case Operands::none:
      // Commands of this kind take no operands, so a word left over means that the command line
      // isn't what the row describes. pwd x keeps its G0 but is no longer understood, so look at
      // both fields and not at the grade alone.
      if (!r.operands.empty()) out.understood = false;
      break;
    // Nothing is recorded for these two kinds. Text operands name no file to track, and the
    // meaning of the others depends on the command, so the reader called at the end has to sort
    // them.
    case Operands::text:
    case Operands::other:
      break;
    case Operands::files:
    case Operands::search: {
      // The first operand of a search is its pattern, unless an option gives the pattern.
      const bool pattern_given = r.has("-e") || r.has("-f") || r.has("--regexp") || r.has("--file");
      // grep foo a.txt b.txt gives no pattern option, so from is 1 and the files start at the
      // second operand. In grep -e foo a.txt the option holds the pattern, from is 0, and a.txt is
      // a file. Without this test the pattern would be recorded as a file, or the first file would
      // be missed.
      const size_t from = row.operands == Operands::search && !pattern_given ? 1 : 0;
      // If there are fewer operands than from, as for grep with no words at all, the loop body
      // doesn't run and nothing is read out of range.
      for (size_t k = from; k < r.operands.size(); ++k) {
        out.reads.push_back(r.operands[k]);
        // Editing in place reads the old content and replaces it, so the operand belongs in both
        // lists.
        if (edits) out.writes.push_back(r.operands[k]);
      }
      // Some commands work on the current folder when no path is given. For rg foo there is one
      // operand and from is 1, so the folder is added as a read; rg foo src has two operands and
      // adds nothing. grep has no cwd in its list, because without files it reads its standard
      // input.
      if (list.cwd && r.operands.size() <= from) out.reads.push_back(out.made("."));
      break;
    }
  }
  // The reader comes last so that it finds the lists, marks and grade already filled in and can
  // add to them or correct them. It gets the raw words as well as the read options, which the rows
  // marked plain depend on most. Rows without a reader end with the general result.
  if (row.reader) row.reader(row, args, r, out);
  return out;
}

}  // namespace qb::session::grading
