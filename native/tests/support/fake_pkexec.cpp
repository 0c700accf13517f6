/*
 * Installs a fake pkexec: a shell script written into its own directory, with that directory's bin
 * placed first on PATH while the object lives. Each run of the script appends one line to the
 * calls file, holding the signal masks, the parent's standard descriptors, the link target and the
 * arguments, and then behaves as the files in cfg tell it to, preferring a file named for the verb
 * ("up" or "down") over the plain one. The setters only write those cfg files, so they take effect
 * from the next run. calls() parses the record lines back. The destructor kills any processes a
 * run left behind and restores PATH.
 */
#include "support/fake_pkexec.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::test {
namespace {

// One record per run, on one line: the SigIgn masks of the parent's and of the run's
// own /proc status ("-" when unreadable), what the parent's descriptors 0, 1 and 2
// lead to, the link's target and then each argument. All but the masks are
// hex-encoded behind an "x" (so an empty argument is just "x"); a descriptor that is
// not open, or a last argument that is not a link, is "-". Hex keeps blanks,
// newlines and any byte unambiguous.
// The line is written whole with one cat, so concurrent runs do not interleave.
constexpr const char* script_text = R"SH(#!/bin/sh
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
d='@DIR@'
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
rec=''
last=''
for a in "$@"; do rec="$rec x$(hex "$a")"; last=$a; done
if [ -n "$last" ] && [ -L "$last" ]; then t="x$(hex "$(readlink "$last")")"; else t='-'; fi
ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$PPID/status" 2>/dev/null)
own=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$$/status" 2>/dev/null)
fds=''
for n in 0 1 2; do
  if l=$(readlink "/proc/$PPID/fd/$n" 2>/dev/null); then fds="$fds x$(hex "$l")"; else fds="$fds -"; fi
done
printf '%s %s%s %s%s\n' "${ign:--}" "${own:--}" "$fds" "$t" "$rec" > "$d/rec.$$"
cat "$d/rec.$$" >> "$d/calls"
rm -f "$d/rec.$$"
verb=''
case "$2" in up|down) verb=$2 ;; esac
pick() { if [ -n "$verb" ] && [ -e "$d/cfg/$verb.$1" ]; then echo "$d/cfg/$verb.$1"; else echo "$d/cfg/$1"; fi; }
f=$(pick sleep); [ -e "$f" ] && sleep "$(cat "$f")"
f=$(pick leave); if [ -e "$f" ]; then sleep "$(cat "$f")" & echo $! >> "$d/left"; fi
f=$(pick stdout); [ -e "$f" ] && cat "$f"
f=$(pick stderr); [ -e "$f" ] && cat "$f" >&2
f=$(pick signal); [ -e "$f" ] && kill -"$(cat "$f")" $$
f=$(pick exit); if [ -e "$f" ]; then exit "$(cat "$f")"; fi
exit 0
)SH";

// Skips the leading "x" and reads two hex digits per byte, so "x6162" gives the bytes 0x61 0x62
// and a bare "x" gives an empty string. A lone odd digit at the end is dropped.
std::string from_hex(const std::string& field) {
  std::string out;
  for (std::size_t i = 1; i + 1 < field.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Throws when the write fails, so a setting is never lost without notice.
void write_whole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("fake pkexec: cannot write " + path.string());
}

// Overwrites any existing value of PATH.
void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

}  // namespace

FakePkexec::FakePkexec() : dir_("qv-fake-pkexec") {
  std::filesystem::create_directories(dir() / "bin");
  std::filesystem::create_directories(dir() / "cfg");
  std::filesystem::create_directories(dir() / "empty");
  std::string text = script_text;
  // Replaces only the first "@DIR@", which is the single place the script uses it.
  text.replace(text.find("@DIR@"), 5, dir().string());
  write_whole(script(), text);
  ::chmod(script().c_str(), 0755);
  // saved_path_ stays empty when PATH was unset, so the destructor can unset it again instead of
  // leaving it empty.
  if (const char* path = ::getenv("PATH")) saved_path_ = path;
  // The fake's bin comes first so it is found before any real pkexec; if PATH was unset, the bin
  // directory is all there is.
  set_path((dir() / "bin").string() + (saved_path_ ? ":" + *saved_path_ : ""));
}

FakePkexec::~FakePkexec() {
  kill_left_running();
  if (saved_path_) {
    set_path(*saved_path_);
  } else {
    ::unsetenv("PATH");
  }
}

// A verb makes the file "<verb>.<setting>", for example "up.exit"; the script's pick() takes that
// before the plain "exit".
void FakePkexec::set(const std::string& setting, const std::string& verb, const std::string& bytes) {
  write_whole(dir() / "cfg" / (verb.empty() ? setting : verb + "." + setting), bytes);
}

void FakePkexec::exit_with(int status, const std::string& verb) { set("exit", verb, std::to_string(status)); }

void FakePkexec::stderr_text(const std::string& bytes, const std::string& verb) { set("stderr", verb, bytes); }

void FakePkexec::stdout_text(const std::string& bytes, const std::string& verb) { set("stdout", verb, bytes); }

// The script passes the value to sleep, so it is written as fractional seconds: 20 ms becomes
// "0.02".
void FakePkexec::sleep_for(std::chrono::milliseconds delay, const std::string& verb) {
  std::ostringstream seconds;
  seconds << static_cast<double>(delay.count()) / 1000.0;
  set("sleep", verb, seconds.str());
}

void FakePkexec::die_by_signal(int signal, const std::string& verb) { set("signal", verb, std::to_string(signal)); }

// Whole seconds for sleep: ten minutes becomes "600". The script backgrounds the sleep and records
// its pid in "left".
void FakePkexec::leave_running(std::chrono::seconds life, const std::string& verb) {
  set("leave", verb, std::to_string(life.count()));
}

// One pid per line, as the script appends them; empty when no run left a process, since the file
// then does not exist.
std::vector<pid_t> FakePkexec::left_running() const {
  std::vector<pid_t> pids;
  std::ifstream in(dir() / "left");
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// SIGKILL, so a ten-minute sleep cannot outlast the test.
void FakePkexec::kill_left_running() const {
  for (pid_t pid : left_running()) ::kill(pid, SIGKILL);
}

// PATH then names only an empty directory, so a lookup of pkexec finds nothing.
void FakePkexec::make_missing() { set_path((dir() / "empty").string()); }

// The script stays first on PATH but without execute permission, so it is found and cannot be run.
void FakePkexec::make_not_executable() {
  ::chmod(script().c_str(), 0644);
  set_path((dir() / "bin").string());
}

// Reads the fields in the order the script writes them: two masks, three descriptors, the link
// target, and then the arguments.
std::vector<PkexecCall> FakePkexec::calls() const {
  std::vector<PkexecCall> result;
  std::ifstream in(dir() / "calls", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field;
    PkexecCall call;
    fields >> field;
    // The masks are the hex SigIgn values from /proc; "-" leaves the field unset.
    if (field != "-") call.parent_ignored = std::stoull(field, nullptr, 16);
    fields >> field;
    if (field != "-") call.own_ignored = std::stoull(field, nullptr, 16);
    for (auto& descriptor : call.parent_standard) {
      fields >> field;
      if (field != "-") descriptor = from_hex(field);
    }
    fields >> field;
    if (field != "-") call.link_target = from_hex(field);
    while (fields >> field) call.args.push_back(from_hex(field));
    result.push_back(std::move(call));
  }
  return result;
}

// A missing calls file is not an error.
void FakePkexec::clear_calls() {
  std::error_code ignored;
  std::filesystem::remove(dir() / "calls", ignored);
}

}  // namespace qv::test
