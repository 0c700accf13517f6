/*
 * Maps page calls by name to commands and turns their JSON arguments into typed values.
 * dispatch_from finds the table row and reads the payload on the calling thread. It then spawns a
 * worker that runs run_call: read_command_args reads each ArgSpec through read_arg, the row's
 * adapter calls the command, and an answer overload turns the typed Result into JSON. A taken call
 * is answered through the Responder whether reading the payload, reading the arguments, running or
 * spawning fails. Rejection texts name an ill-typed value through describe and quoted.
 */
#include "main/dispatch.h"

#include "main/commands.h"
#include "platform/tasks.h"

#include <charconv>
#include <exception>
#include <utility>

namespace qv {
namespace {

// ---- How a JSON value that does not fit is described in a rejection ----------

void append_hex(std::string& out, unsigned value) {
  // 16 bytes hold the hex digits of any unsigned up to 64 bits. The digits are lower case with no
  // prefix, so 31 is written as 1f.
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  out.append(buf, res.ptr);
}

// A string as a quoted literal: quotation mark, backslash and control characters
// escaped, everything else as it is.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      append_hex(out, c);
      out += "}";
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls.
      out += "\\u{";
      append_hex(out, static_cast<unsigned char>(s[i + 1]));
      out += "}";
      ++i;
    } else {
      // Bytes of every other UTF-8 sequence, including malformed ones, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Shortest round-trip decimal, never in exponent form, always with a decimal point.
std::string float_text(double d) {
  // The fixed form of the largest double runs to about 309 digits, so 512 bytes are enough. For
  // example, 1e20 prints as 100000000000000000000.0 and 0.5 prints as 0.5.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Scalars are shown with their value, for example integer `7`, and containers only by kind, so a
// rejection never echoes a whole array or object.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary: return "sequence";  // the page sent a list of bytes
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

// Example: the number 5 where text is required gives "invalid type: integer `5`, expected a
// string".
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// ---- Argument readers --------------------------------------------------------

// Returns the reason only; read_arg wraps it in the outer rejection text.
Result<ArgValue> read_text(const Json* member, std::string_view command, std::string_view key) {
  // Only an absent member counts as missing. A null member is present, so it fails as "invalid
  // type: null".
  if (member == nullptr) return fail(missing_key(command, key));
  if (!member->is_string()) return fail(invalid_type(*member, "a string"));
  return ArgValue(member->get<std::string>());
}

Result<ArgValue> read_optional_text(const Json* member) {
  // Absent and null both read as no value, while an empty string is read as a present empty
  // string.
  if (member == nullptr || member->is_null()) return ArgValue(std::optional<std::string>());
  if (!member->is_string()) return fail(invalid_type(*member, "a string"));
  return ArgValue(std::optional<std::string>(member->get<std::string>()));
}

Result<ArgValue> read_bytes(const Json* member, std::string_view command, std::string_view key) {
  if (member == nullptr) return fail(missing_key(command, key));
  // A binary value is taken whole, because its elements are already bytes, so no range check is
  // needed.
  if (member->is_binary()) {
    const auto& held = member->get_binary();
    return ArgValue(std::vector<unsigned char>(held.begin(), held.end()));
  }
  if (!member->is_array()) return fail(invalid_type(*member, "a sequence"));
  std::vector<unsigned char> bytes;
  bytes.reserve(member->size());
  for (const Json& e : *member) {
    if (e.is_number_unsigned() || e.is_number_integer()) {
      // Range is checked in each integer's own signedness, so -1 and 256 both fail as an invalid
      // value. A float element fails as an invalid type, so [1.5] gives "invalid type: floating
      // point `1.5`, expected u8".
      bool in_range = e.is_number_unsigned() ? e.get<std::uint64_t>() <= 255
                                             : e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255;
      if (!in_range) return fail("invalid value: " + describe(e) + ", expected u8");
      // Only values in 0..255 of either signedness reach this line, so reading them through int64
      // is exact.
      bytes.push_back(static_cast<unsigned char>(e.get<std::int64_t>()));
    } else {
      return fail(invalid_type(e, "u8"));
    }
  }
  return ArgValue(std::move(bytes));
}

const Json* member_of(const Json& args, std::string_view key) {
  // A payload that is not an object, such as an array, has no members, so required keys report
  // missing and optional ones read as absent.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// ---- Adapters from typed results to the page's answer ------------------------

Result<Json> answer(Result<Json> r) { return r; }

// A string result becomes a JSON string, Unit becomes null, and an optional string becomes either
// the string or null. Error text passes through unchanged in every overload.
Result<Json> answer(Result<std::string> r) {
  if (!r) return fail(r.error());
  return Json(std::move(r).value());
}

Result<Json> answer(const Result<Unit>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

Result<Json> answer(Result<std::optional<std::string>> r) {
  if (!r) return fail(r.error());
  std::optional<std::string> v = std::move(r).value();
  return v ? Json(std::move(*v)) : Json(nullptr);
}

// If an adapter asks for the wrong index or alternative, at or std::get throws. run_call catches
// that and rejects with a "command NAME failed" text.
const std::string& text(std::vector<ArgValue>& v, std::size_t i) { return std::get<std::string>(v.at(i)); }

const std::optional<std::string>& opt_text(std::vector<ArgValue>& v, std::size_t i) {
  return std::get<std::optional<std::string>>(v.at(i));
}

const std::vector<unsigned char>& bytes(std::vector<ArgValue>& v, std::size_t i) {
  return std::get<std::vector<unsigned char>>(v.at(i));
}

using Values = std::vector<ArgValue>;
namespace c = commands;

// Key order here is the index order the adapters use: for login, text(v,0) is apiBase, text(v,1)
// is username and text(v,2) is password.
constexpr ArgSpec login_args[] = {
    {"apiBase", ArgKind::text}, {"username", ArgKind::text}, {"password", ArgKind::text}};
constexpr ArgSpec create_profile_args[] = {{"name", ArgKind::text}, {"session", ArgKind::text}};
constexpr ArgSpec name_arg[] = {{"name", ArgKind::text}};
constexpr ArgSpec connect_args[] = {{"city", ArgKind::text}, {"kind", ArgKind::optional_text}};
constexpr ArgSpec display_name_arg[] = {{"displayName", ArgKind::text}};
constexpr ArgSpec avatar_arg[] = {{"avatar", ArgKind::text}};
constexpr ArgSpec data_arg[] = {{"data", ArgKind::bytes}};
// With no args the reading loop runs zero times, so any payload, a bytes payload included, is
// accepted and ignored.
constexpr std::span<const ArgSpec> no_args{};

// One row per command, in registration order. The adapters take the values that
// read_command_args produced for the row's keys, in the same order.
const CommandSpec table[] = {
    {"api_login", login_args,
     [](AppState& s, Values& v) { return answer(c::api_login(s, text(v, 0), text(v, 1), text(v, 2))); }},
    {"api_logout", no_args, [](AppState& s, Values&) { return answer(c::api_logout(s)); }},
    {"api_restore", no_args, [](AppState& s, Values&) { return answer(c::api_restore(s)); }},
    {"api_profiles", no_args, [](AppState& s, Values&) { return answer(c::api_profiles(s)); }},
    {"api_create_profile", create_profile_args,
     [](AppState& s, Values& v) { return answer(c::api_create_profile(s, text(v, 0), text(v, 1))); }},
    {"api_delete_profile", name_arg,
     [](AppState& s, Values& v) { return answer(c::api_delete_profile(s, text(v, 0))); }},
    {"api_locations", no_args, [](AppState& s, Values&) { return answer(c::api_locations(s)); }},
    {"api_geo", no_args, [](AppState&, Values&) { return answer(c::api_geo()); }},
    {"api_connect", connect_args,
     [](AppState& s, Values& v) { return answer(c::api_connect(s, text(v, 0), opt_text(v, 1))); }},
    {"api_disconnect_server", no_args, [](AppState& s, Values&) { return answer(c::api_disconnect_server(s)); }},
    {"api_me", no_args, [](AppState& s, Values&) { return answer(c::api_me(s)); }},
    {"api_set_name", display_name_arg,
     [](AppState& s, Values& v) { return answer(c::api_set_name(s, text(v, 0))); }},
    {"api_set_avatar", avatar_arg,
     [](AppState& s, Values& v) { return answer(c::api_set_avatar(s, text(v, 0))); }},
    {"api_upload_avatar", data_arg,
     [](AppState& s, Values& v) { return answer(c::api_upload_avatar(s, bytes(v, 0))); }},
    {"api_delete_avatar", no_args, [](AppState& s, Values&) { return answer(c::api_delete_avatar(s)); }},
    {"api_profile_status", name_arg,
     [](AppState& s, Values& v) { return answer(c::api_profile_status(s, text(v, 0))); }},
    {"api_providers", no_args, [](AppState& s, Values&) { return answer(c::api_providers(s)); }},
    {"vpn_connect", name_arg, [](AppState& s, Values& v) { return answer(c::vpn_connect(s, text(v, 0))); }},
    {"vpn_disconnect", no_args, [](AppState& s, Values&) { return answer(c::vpn_disconnect(s)); }},
    {"vpn_active", no_args, [](AppState& s, Values&) { return answer(c::vpn_active(s)); }},
};

// A linear scan with an exact, case-sensitive comparison; the first matching row wins.
const CommandSpec* find_in(std::span<const CommandSpec> commands, std::string_view name) {
  for (const CommandSpec& spec : commands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::string failed_text(std::string_view name, std::string_view what) {
  return "command " + std::string(name) + " failed: " + std::string(what);
}

// The whole life of one call on its worker: read, run, answer once. Exceptions stop
// here, so a command that throws still settles the page's promise.
void run_call(const CommandSpec& spec, AppState& state, const Payload& args, Responder& reply) {
  // This placeholder is overwritten on every path below before it is read.
  Result<Json> outcome = fail(std::string());
  try {
    auto values = read_command_args(args, spec);
    // An argument error is passed on unchanged, because it already carries read_arg's full
    // rejection text.
    outcome = values ? spec.run(state, values.value()) : Result<Json>(fail(values.error()));
  } catch (const std::exception& e) {
    outcome = fail(failed_text(spec.name, e.what()));
  } catch (...) {
    outcome = fail(failed_text(spec.name, "unknown error"));
  }
  if (outcome) {
    reply.resolve(std::move(outcome).value());
  } else {
    reply.reject(outcome.error());
  }
}

}  // namespace

std::span<const CommandSpec> command_table() { return table; }

const CommandSpec* find_command(std::string_view name) { return find_in(table, name); }

Result<ArgValue> read_arg(const Payload& args, std::string_view command, const ArgSpec& spec) {
  Result<ArgValue> value = fail(std::string());
  // A bytes payload has no named keys, so every argument fails against it, optional_text included.
  // This is reached only for commands that take arguments.
  if (std::holds_alternative<std::vector<unsigned char>>(args)) {
    value = fail("command " + std::string(command) + " expected a value for key " + std::string(spec.key) +
                 " but the IPC call used a bytes payload");
  } else {
    const Json* member = member_of(std::get<Json>(args), spec.key);
    switch (spec.kind) {
      case ArgKind::text: value = read_text(member, command, spec.key); break;
      case ArgKind::optional_text: value = read_optional_text(member); break;
      case ArgKind::bytes: value = read_bytes(member, command, spec.key); break;
    }
  }
  // Example: {"name": 3} for api_delete_profile gives "invalid args `name` for command
  // `api_delete_profile`: invalid type: integer `3`, expected a string".
  if (value) return value;
  return fail("invalid args `" + std::string(spec.key) + "` for command `" + std::string(command) +
              "`: " + value.error());
}

Result<std::vector<ArgValue>> read_command_args(const Payload& args, const CommandSpec& command) {
  std::vector<ArgValue> values;
  values.reserve(command.args.size());
  for (const ArgSpec& spec : command.args) {
    auto value = read_arg(args, command.name, spec);
    // The first bad key decides the rejection, and later keys are not examined.
    if (!value) return fail(value.error());
    values.push_back(std::move(value).value());
  }
  return values;
}

bool dispatch_from(std::span<const CommandSpec> commands, const std::shared_ptr<AppState>& state,
                   const std::string& name, const PayloadReader& read, std::shared_ptr<Responder> reply) {
  // An unknown name returns false before read is called, so the payload stays unread and no answer
  // is sent.
  const CommandSpec* spec = find_in(commands, name);
  if (spec == nullptr) return false;
  // A failed read rejects with the reader's own text, and the call still counts as taken.
  auto payload = read();
  if (!payload) {
    reply->reject(payload.error());
    return true;
  }
  try {
    // spec points into the table passed in, so that table must outlive the worker. The shared
    // pointers keep the state and the Responder alive, and the worker owns the moved payload.
    tasks::spawn([spec, state, args = std::move(*payload), reply]() { run_call(*spec, *state, args, *reply); });
  } catch (const std::exception& e) {
    // No worker could be started: the call was still taken, so it is still answered.
    reply->reject(failed_text(spec->name, e.what()));
  }
  return true;
}

bool dispatch_command(const std::shared_ptr<AppState>& state, const std::string& name, const PayloadReader& read,
                      std::shared_ptr<Responder> reply) {
  return dispatch_from(table, state, name, read, std::move(reply));
}

}  // namespace qv
