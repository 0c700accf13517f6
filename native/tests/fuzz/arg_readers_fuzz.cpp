// The argument readers, against a model of what each kind of argument accepts and
// of the rejection texts. Every command of the table reads the same payload, and
// every kind is read from every key the table uses (and a few near misses).
//
// The payload: an input that starts with "{" is JSON text, as the page sends it
// (text that does not parse is skipped); any other input is turned into a JSON
// value (binary values included, as the bridge holds byte lists) or a byte payload
// by FuzzedDataProvider, so nearly every input is a well-formed call.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "main/dispatch.h"

namespace {

using qv::ArgKind;
using qv::ArgSpec;
using qv::ArgValue;
using qv::Json;
using qv::Payload;
using qv::fuzz::literal;

constexpr std::string_view near_misses[] = {"Name", "name ", "", "dat", "displayname"};

std::string random_key(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(12);
  std::vector<std::string_view> keys(std::begin(near_misses), std::end(near_misses));
  for (const auto& command : qv::command_table()) {
    for (const ArgSpec& spec : command.args) keys.push_back(spec.key);
  }
  return std::string(keys[in.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)]);
}

Json random_value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 0 ? 9 : 7)) {
    case 0:
      return nullptr;
    case 1:
      return in.ConsumeBool();
    case 2:
      return in.ConsumeIntegral<std::int64_t>();
    case 3:
      return in.ConsumeIntegral<std::uint64_t>();
    case 4: {
      // Values the page can send: JSON has no infinities and no NaN.
      double d = in.ConsumeFloatingPoint<double>();
      return std::isfinite(d) ? Json(d) : Json(0.5);
    }
    case 5:
      return in.ConsumeRandomLengthString(40);
    case 6:
      // Around the ends of the byte range.
      return in.ConsumeIntegralInRange<std::int64_t>(-2, 258);
    case 7:
      // How the bridge hands over a list of bytes.
      return Json::binary(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 16)));
    case 8: {
      Json array = Json::array();
      for (int n = in.ConsumeIntegralInRange<int>(0, 8); n > 0; --n) array.push_back(random_value(in, depth - 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
        object[random_key(in)] = random_value(in, depth - 1);
      return object;
    }
  }
}

std::optional<Payload> payload_from(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty() && bytes.front() == '{') {
    std::optional<Json> parsed = qv::json::parse(bytes);
    if (!parsed) return std::nullopt;
    return Payload(std::move(*parsed));
  }
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
      return Payload(in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, 16)));
    case 1:
      return Payload(random_value(in, 2));  // perhaps not an object at all
    default: {
      Json object = Json::object();
      for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) object[random_key(in)] = random_value(in, 2);
      return Payload(std::move(object));
    }
  }
}

// ---- The model -----------------------------------------------------------------

// A rejection reason: exact, or (for strings and fractions, whose spelling is
// checked separately) known only by the words around the value.
struct Reason {
  std::string before;
  std::string after;
  bool exact = true;
};

Reason exactly(std::string text) { return Reason{std::move(text), "", true}; }

// How the reader names a JSON value in a type or range complaint; nullopt where
// only the shape is known.
std::optional<std::string> named(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return std::nullopt;
  }
}

Reason wrong_type(const Json& v, const std::string& expected) {
  if (auto name = named(v)) return exactly("invalid type: " + *name + ", expected " + expected);
  return {"invalid type: ", ", expected " + expected, false};
}

using Expected = std::variant<ArgValue, Reason>;

std::optional<std::int64_t> byte_of(const Json& e) {
  if (e.is_number_unsigned())
    return e.get<std::uint64_t>() <= 255 ? std::optional<std::int64_t>(e.get<std::uint64_t>()) : -1;
  if (e.is_number_integer()) return e.get<std::int64_t>();
  return std::nullopt;
}

Expected expected_read(const Payload& payload, std::string_view command, const ArgSpec& spec) {
  std::string key(spec.key), name(command);
  if (std::holds_alternative<std::vector<unsigned char>>(payload)) {
    return exactly("command " + name + " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
  const Json& args = std::get<Json>(payload);
  const Json* member = args.is_object() && args.contains(key) ? &args.at(key) : nullptr;
  Reason missing = exactly("command " + name + " missing required key " + key);
  switch (spec.kind) {
    case ArgKind::text:
      if (member == nullptr) return missing;
      if (!member->is_string()) return wrong_type(*member, "a string");
      return ArgValue(member->get<std::string>());
    case ArgKind::optional_text:
      if (member == nullptr || member->is_null()) return ArgValue(std::optional<std::string>());
      if (!member->is_string()) return wrong_type(*member, "a string");
      return ArgValue(std::optional<std::string>(member->get<std::string>()));
    case ArgKind::bytes: {
      if (member == nullptr) return missing;
      if (member->is_binary()) {
        const auto& held = member->get_binary();
        return ArgValue(std::vector<unsigned char>(held.begin(), held.end()));
      }
      if (!member->is_array()) return wrong_type(*member, "a sequence");
      std::vector<unsigned char> bytes;
      for (const Json& e : *member) {
        std::optional<std::int64_t> b = byte_of(e);
        if (!b) return wrong_type(e, "u8");
        if (*b < 0 || *b > 255) return exactly("invalid value: " + *named(e) + ", expected u8");
        bytes.push_back(static_cast<unsigned char>(*b));
      }
      return ArgValue(std::move(bytes));
    }
  }
  std::abort();
}

// A value that the reason describes only by its shape: a string quoted with every
// control character escaped, or a fraction whose digits read back as the same
// number, written with a decimal point and without an exponent.
template <class Context>
void check_value_text(std::string_view text, const Context& context) {
  if (text.substr(0, 8) == "string \"") {
    FUZZ_CHECK(text.size() >= 9 && text.back() == '"', "unterminated quotation in " + context());
    for (char c : text) {
      auto byte = static_cast<unsigned char>(c);
      FUZZ_CHECK(byte >= 0x20 && byte != 0x7F, "raw control character in " + context());
    }
    return;
  }
  FUZZ_CHECK(text.substr(0, 16) == "floating point `" && text.back() == '`', "unknown value text in " + context());
  std::string digits(text.substr(16, text.size() - 17));
  FUZZ_CHECK(digits.find('.') != std::string::npos && digits.find_first_of("eE") == std::string::npos,
             "fraction not in plain decimal form in " + context());
}

template <class Context>
void check_reason(const std::string& actual, const Reason& reason, const Json* value, const Context& context) {
  if (reason.exact) {
    FUZZ_CHECK(actual == reason.before, context() + ": expected the rejection " + literal(reason.before));
    return;
  }
  bool framed = actual.size() >= reason.before.size() + reason.after.size() &&
                actual.compare(0, reason.before.size(), reason.before) == 0 &&
                actual.compare(actual.size() - reason.after.size(), reason.after.size(), reason.after) == 0;
  FUZZ_CHECK(framed,
             context() + ": expected a rejection between " + literal(reason.before) + " and " + literal(reason.after));
  std::string_view middle(actual);
  middle = middle.substr(reason.before.size(), middle.size() - reason.before.size() - reason.after.size());
  check_value_text(middle, context);
  if (value != nullptr && value->is_number_float()) {
    std::string digits(middle.substr(16, middle.size() - 17));
    FUZZ_CHECK(std::strtod(digits.c_str(), nullptr) == value->get<double>(),
               context() + ": the fraction does not read back");
  }
}

// The JSON value a type or range complaint is about: the member, or for a byte
// list its first element that is not a byte.
const Json* complained_of(const Payload& payload, const ArgSpec& spec) {
  if (!std::holds_alternative<Json>(payload)) return nullptr;
  const Json& args = std::get<Json>(payload);
  if (!args.is_object() || !args.contains(std::string(spec.key))) return nullptr;
  const Json& member = args.at(std::string(spec.key));
  if (spec.kind != ArgKind::bytes || !member.is_array()) return &member;
  for (const Json& e : member) {
    std::optional<std::int64_t> b = byte_of(e);
    if (!b || *b < 0 || *b > 255) return &e;
  }
  return nullptr;
}

bool all_strings_utf8(const Json& v) {
  if (v.is_string()) return qv::fuzz::is_utf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if (!qv::fuzz::is_utf8(key) || !all_strings_utf8(member)) return false;
    }
  }
  if (v.is_array()) {
    for (const Json& e : v) {
      if (!all_strings_utf8(e)) return false;
    }
  }
  return true;
}

// Reads one argument and compares it with the model; returns the reader's result.
qv::Result<ArgValue> check_read(const Payload& payload, std::string_view command, const ArgSpec& spec) {
  auto context = [&] {
    return "key " + literal(spec.key) + " of kind " + std::to_string(static_cast<int>(spec.kind)) + " for " +
           std::string(command);
  };
  qv::Result<ArgValue> actual = qv::read_arg(payload, command, spec);
  Expected expected = expected_read(payload, command, spec);
  if (const ArgValue* value = std::get_if<ArgValue>(&expected)) {
    FUZZ_CHECK(actual.ok(), context() + ": refused with " + literal(actual.error()));
    FUZZ_CHECK(actual.value() == *value, context() + ": read a different value");
    return actual;
  }
  FUZZ_CHECK(!actual.ok(), context() + ": accepted a value the model refuses");
  std::string outer = "invalid args `" + std::string(spec.key) + "` for command `" + std::string(command) + "`: ";
  const std::string& error = actual.error();
  FUZZ_CHECK(error.compare(0, outer.size(), outer) == 0, context() + ": rejection lacks its frame: " + literal(error));
  check_reason(error.substr(outer.size()), std::get<Reason>(expected), complained_of(payload, spec),
               [&] { return context() + ", rejection " + literal(error); });
  // The rejection is handed to the page as a JSON string, so it must stay text.
  bool text_in = !std::holds_alternative<Json>(payload) || all_strings_utf8(std::get<Json>(payload));
  if (text_in && qv::fuzz::is_utf8(spec.key)) {
    FUZZ_CHECK(qv::fuzz::is_utf8(error), context() + ": rejection is not UTF-8: " + literal(error));
  }
  return actual;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Payload> payload = payload_from(data, size);
  if (!payload) return 0;

  // Every command of the table: read_command_args stops at the first argument that fails
  // and reports exactly that argument's rejection.
  for (const qv::CommandSpec& command : qv::command_table()) {
    std::optional<std::string> first_error;
    std::vector<ArgValue> values;
    for (const ArgSpec& spec : command.args) {
      auto one = check_read(*payload, command.name, spec);
      if (!one) {
        first_error = one.error();
        break;
      }
      values.push_back(one.value());
    }
    auto all = qv::read_command_args(*payload, command);
    if (first_error) {
      FUZZ_CHECK(!all.ok() && all.error() == *first_error,
                 "arguments of " + std::string(command.name) + ": not the first argument's rejection");
    } else {
      FUZZ_CHECK(all.ok() && all.value() == values,
                 "arguments of " + std::string(command.name) + ": not the values read one by one");
    }
  }

  // Every kind from every key, including keys no command reads.
  std::vector<std::string_view> keys(std::begin(near_misses), std::end(near_misses));
  for (const auto& command : qv::command_table()) {
    for (const ArgSpec& spec : command.args) keys.push_back(spec.key);
  }
  for (std::string_view key : keys) {
    for (ArgKind kind : {ArgKind::text, ArgKind::optional_text, ArgKind::bytes}) {
      check_read(*payload, "api_test", ArgSpec{key, kind});
    }
  }
  return 0;
}
