/*
 * Tests the command table and the dispatcher that runs its commands. find_command matches a name
 * byte for byte. dispatch_command returns false for an unknown name without reading anything.
 * Otherwise it reads the arguments once on the caller's thread through a PayloadReader and answers
 * the responder exactly once, either with a rejection text built by read_command_args and read_arg
 * or with the command's result. dispatch_from does the same against a table the test supplies, so
 * thrown exceptions and plain results can be driven without the real commands.
 */
#include "main/dispatch.h"

#include "support/payload_reader.h"
#include "support/recording_responder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::ArgKind;
using qv::ArgSpec;
using qv::ArgValue;
using qv::CommandSpec;
using qv::Json;
using qv::Payload;
using qv::test::reader_of;
using qv::test::RecordingResponder;
using namespace std::chrono_literals;

// Keys in table order, which is also the order in which read_command_args reads them and reports
// the first failure.
std::vector<std::string> keys_of(const CommandSpec& spec) {
  std::vector<std::string> keys;
  for (const ArgSpec& a : spec.args) keys.emplace_back(a.key);
  return keys;
}

// The exact names in the order the table lists them; adding, removing or moving a command changes
// this list.
TEST(CommandTableTest, HoldsTheTwentyCommandsInRegistrationOrder) {
  const std::vector<std::string> expected = {
      "api_login",       "api_logout",         "api_restore",       "api_profiles",
      "api_create_profile", "api_delete_profile", "api_locations",  "api_geo",
      "api_connect",     "api_disconnect_server", "api_me",         "api_set_name",
      "api_set_avatar",  "api_upload_avatar",  "api_delete_avatar", "api_profile_status",
      "api_providers",   "vpn_connect",        "vpn_disconnect",    "vpn_active"};
  std::vector<std::string> names;
  for (const CommandSpec& spec : qv::command_table()) names.emplace_back(spec.name);
  EXPECT_EQ(names, expected);
}

// Each command that takes arguments is listed with its keys and kinds in reading order;
// api_connect's kind is the only optional text, and api_upload_avatar's data is the only bytes
// argument.
TEST(CommandTableTest, ArgumentKeysAndKindsInReadingOrder) {
  struct Row {
    const char* name;
    std::vector<std::string> keys;
    std::vector<ArgKind> kinds;
  };
  const std::vector<Row> rows = {
      {"api_login", {"apiBase", "username", "password"}, {ArgKind::text, ArgKind::text, ArgKind::text}},
      {"api_create_profile", {"name", "session"}, {ArgKind::text, ArgKind::text}},
      {"api_delete_profile", {"name"}, {ArgKind::text}},
      {"api_connect", {"city", "kind"}, {ArgKind::text, ArgKind::optional_text}},
      {"api_set_name", {"displayName"}, {ArgKind::text}},
      {"api_set_avatar", {"avatar"}, {ArgKind::text}},
      {"api_upload_avatar", {"data"}, {ArgKind::bytes}},
      {"api_profile_status", {"name"}, {ArgKind::text}},
      {"vpn_connect", {"name"}, {ArgKind::text}},
  };
  // Counting the commands that take arguments makes a new one, left out of the rows, fail this
  // test; every entry must also have a run function.
  std::size_t with_args = 0;
  for (const CommandSpec& spec : qv::command_table()) {
    if (!spec.args.empty()) ++with_args;
    EXPECT_NE(spec.run, nullptr) << spec.name;
  }
  EXPECT_EQ(with_args, rows.size()) << "every command with arguments is listed here";
  for (const Row& row : rows) {
    const CommandSpec* spec = qv::find_command(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    EXPECT_EQ(keys_of(*spec), row.keys) << row.name;
    std::vector<ArgKind> kinds;
    for (const ArgSpec& a : spec->args) kinds.push_back(a.kind);
    EXPECT_EQ(kinds, row.kinds) << row.name;
  }
}

// Lookup has no case folding, no trimming and no prefix matching, so each near miss below must
// give nullptr.
TEST(CommandTableTest, NamesMatchOnlyExactly) {
  for (const char* name : {"api_login", "vpn_active", "api_geo"}) {
    EXPECT_NE(qv::find_command(name), nullptr) << name;
  }
  for (const char* name : {"API_LOGIN", "Api_login", "api_login ", " api_login", "api_logi", "api_login2",
                           "", "api", "vpn_active\n"}) {
    EXPECT_EQ(qv::find_command(name), nullptr) << '"' << name << '"';
  }
  // The embedded NUL checks that the full length of the view is compared, not a C string that
  // would stop at "api_me".
  EXPECT_EQ(qv::find_command(std::string_view("api_me\0", 7)), nullptr);
}

TEST(DispatchTest, UnknownNamesAreDeclinedUnreadAndNeverAnswered) {
  auto state = std::make_shared<qv::AppState>();
  int reads = 0;
  // Counts its own calls, so a read done for an unknown name would show up in reads.
  const qv::PayloadReader counted = [&reads] {
    ++reads;
    return qv::Result<Payload>(Payload(Json::object()));
  };
  std::vector<std::shared_ptr<RecordingResponder>> replies;
  for (const char* name : {"Api_login", "api_login ", "", "api_nothing"}) {
    auto reply = std::make_shared<RecordingResponder>();
    replies.push_back(reply);
    EXPECT_FALSE(qv::dispatch_command(state, name, counted, reply)) << '"' << name << '"';
  }
  EXPECT_EQ(reads, 0) << "the arguments of a call to no command are not read";
  // The pause gives any stray worker time to answer, so that a late reply would show in count().
  std::this_thread::sleep_for(100ms);
  for (const auto& reply : replies) EXPECT_EQ(reply->count(), 0u);
}

// A command's arguments are read once, by the caller's thread before the call is
// reported taken; when they cannot be read the call is rejected with the reader's
// text and the command does not run.
TEST(DispatchTest, ArgumentsAreReadOnceBeforeTheCallIsTaken) {
  auto state = std::make_shared<qv::AppState>();
  std::vector<std::thread::id> readers;
  // Stands for a payload that failed to parse: the reader's own failure text reaches the responder
  // unchanged, without the "invalid args" wrapper.
  const qv::PayloadReader unreadable = [&readers] {
    readers.push_back(std::this_thread::get_id());
    return qv::Result<Payload>(qv::fail("the arguments of command api_login are not a JSON value"));
  };
  auto reply = std::make_shared<RecordingResponder>();
  // The call is reported as taken even though its arguments fail to read; the rejection arrives
  // through the responder.
  ASSERT_TRUE(qv::dispatch_command(state, "api_login", unreadable, reply));
  // The reader ran exactly once, on this thread, before dispatch_command returned.
  EXPECT_EQ(readers, std::vector<std::thread::id>{std::this_thread::get_id()});
  auto answer = reply->wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->resolved());
  EXPECT_EQ(answer->error(), "the arguments of command api_login are not a JSON value");
  // The pause leaves time for a second answer, yet count() must stay at one; the empty api_base
  // shows that api_login never ran.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reply->count(), 1u);
  EXPECT_TRUE(state->api_base.get().empty());
}

// ---- Argument readers --------------------------------------------------------

constexpr ArgSpec text_k{"k", ArgKind::text};
// Three specs under the key k, one for each kind, read with the command name "cmd".
constexpr ArgSpec opt_k{"k", ArgKind::optional_text};
constexpr ArgSpec bytes_k{"k", ArgKind::bytes};

// The wrapper that read_arg puts around every reason, naming the key and the command.
std::string outer(const std::string& reason) { return "invalid args `k` for command `cmd`: " + reason; }

struct RejectCase {
  ArgSpec spec;
  Payload args;
  std::string reason;
};

// A payload that is not an object, such as an array or a bare string, counts as missing the key
// rather than as a type error, while a null under a required text key is a type error. Numbers are
// described as parsed: 2.0 stays floating point, and 1e21 is written out in full with a trailing
// .0.
TEST(ArgReaderTest, RejectionTexts) {
  // A byte list fails on its first bad element: an integer outside 0..255 is an "invalid value",
  // any other type an "invalid type". A string is quoted with its escapes shown. A bytes payload
  // is rejected with the same text whatever the argument's kind.
  const std::vector<RejectCase> cases = {
      {text_k, Json::object(), "command cmd missing required key k"},
      {text_k, Json{{"other", "x"}}, "command cmd missing required key k"},
      {text_k, Json::array(), "command cmd missing required key k"},
      {text_k, Json("k"), "command cmd missing required key k"},
      {text_k, Json{{"k", nullptr}}, "invalid type: null, expected a string"},
      {text_k, Json{{"k", true}}, "invalid type: boolean `true`, expected a string"},
      {text_k, Json{{"k", false}}, "invalid type: boolean `false`, expected a string"},
      {text_k, Json::parse(R"({"k":5})"), "invalid type: integer `5`, expected a string"},
      {text_k, Json::parse(R"({"k":-1})"), "invalid type: integer `-1`, expected a string"},
      {text_k, Json::parse(R"({"k":1.5})"), "invalid type: floating point `1.5`, expected a string"},
      {text_k, Json::parse(R"({"k":2.0})"), "invalid type: floating point `2.0`, expected a string"},
      {text_k, Json::parse(R"({"k":1e21})"),
       "invalid type: floating point `1000000000000000000000.0`, expected a string"},
      {text_k, Json::parse(R"({"k":[1]})"), "invalid type: sequence, expected a string"},
      {text_k, Json::parse(R"({"k":{}})"), "invalid type: map, expected a string"},
      {opt_k, Json::parse(R"({"k":5})"), "invalid type: integer `5`, expected a string"},
      {opt_k, Json::parse(R"({"k":[]})"), "invalid type: sequence, expected a string"},
      // A list of bytes that the bridge carried as a binary value is still a sequence.
      {text_k, Json{{"k", Json::binary({1, 2})}}, "invalid type: sequence, expected a string"},
      {text_k, Json{{"k", Json::binary({})}}, "invalid type: sequence, expected a string"},
      {opt_k, Json{{"k", Json::binary({0})}}, "invalid type: sequence, expected a string"},
      {bytes_k, Json::object(), "command cmd missing required key k"},
      {bytes_k, Json::parse(R"({"k":null})"), "invalid type: null, expected a sequence"},
      {bytes_k, Json::parse(R"({"k":"abc"})"), "invalid type: string \"abc\", expected a sequence"},
      {bytes_k, Json::parse(R"({"k":"a\"b\\c\n\t\u0001"})"),
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}\", expected a sequence"},
      {bytes_k, Json::parse(R"({"k":{"0":1}})"), "invalid type: map, expected a sequence"},
      {bytes_k, Json::parse(R"({"k":[1,256]})"), "invalid value: integer `256`, expected u8"},
      {bytes_k, Json::parse(R"({"k":[-1]})"), "invalid value: integer `-1`, expected u8"},
      {bytes_k, Json::parse(R"({"k":[18446744073709551615]})"),
       "invalid value: integer `18446744073709551615`, expected u8"},
      {bytes_k, Json::parse(R"({"k":[1.5]})"), "invalid type: floating point `1.5`, expected u8"},
      {bytes_k, Json::parse(R"({"k":[1.0]})"), "invalid type: floating point `1.0`, expected u8"},
      {bytes_k, Json::parse(R"({"k":["a"]})"), "invalid type: string \"a\", expected u8"},
      {bytes_k, Json::parse(R"({"k":[null]})"), "invalid type: null, expected u8"},
      {bytes_k, Json::parse(R"({"k":[true]})"), "invalid type: boolean `true`, expected u8"},
      {bytes_k, Json::parse(R"({"k":[[1]]})"), "invalid type: sequence, expected u8"},
      {text_k, std::vector<unsigned char>{1, 2},
       "command cmd expected a value for key k but the IPC call used a bytes payload"},
      {opt_k, std::vector<unsigned char>{},
       "command cmd expected a value for key k but the IPC call used a bytes payload"},
      {bytes_k, std::vector<unsigned char>{1},
       "command cmd expected a value for key k but the IPC call used a bytes payload"},
  };
  // Every expected error is the case's reason inside outer().
  for (const RejectCase& c : cases) {
    auto value = qv::read_arg(c.args, "cmd", c.spec);
    ASSERT_FALSE(value.ok()) << c.reason;
    EXPECT_EQ(value.error(), outer(c.reason));
  }
}

// Text is taken as it is, with spaces kept and the empty string allowed. An optional text is
// absent when the key is missing, holds null, or the payload is not an object. Bytes come from a
// JSON array of 0..255 or from a binary value, and both empty forms give no bytes.
TEST(ArgReaderTest, AcceptedValues) {
  auto text = qv::read_arg(Json{{"k", " a b "}, {"x", 1}}, "cmd", text_k);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(std::get<std::string>(text.value()), " a b ");

  auto empty = qv::read_arg(Json{{"k", ""}}, "cmd", text_k);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(std::get<std::string>(empty.value()), "");

  for (const Payload& absent : {Payload(Json::object()), Payload(Json{{"k", nullptr}}), Payload(Json::array())}) {
    auto v = qv::read_arg(absent, "cmd", opt_k);
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(std::get<std::optional<std::string>>(v.value()).has_value());
  }
  auto present = qv::read_arg(Json{{"k", "res"}}, "cmd", opt_k);
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(std::get<std::optional<std::string>>(present.value()), std::optional<std::string>("res"));

  auto bytes = qv::read_arg(Json::parse(R"({"k":[0,1,127,128,255]})"), "cmd", bytes_k);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::get<std::vector<unsigned char>>(bytes.value()), (std::vector<unsigned char>{0, 1, 127, 128, 255}));

  auto no_bytes = qv::read_arg(Json::parse(R"({"k":[]})"), "cmd", bytes_k);
  ASSERT_TRUE(no_bytes.ok());
  EXPECT_TRUE(std::get<std::vector<unsigned char>>(no_bytes.value()).empty());

  // All 256 values are sent through a binary value, and each must come back unchanged as unsigned
  // char.
  std::vector<std::uint8_t> every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<std::uint8_t>(i);
  auto held = qv::read_arg(Json{{"k", Json::binary(every_byte)}}, "cmd", bytes_k);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(std::get<std::vector<unsigned char>>(held.value()), every_byte) << "a binary value gives its bytes";

  auto none_held = qv::read_arg(Json{{"k", Json::binary({})}}, "cmd", bytes_k);
  ASSERT_TRUE(none_held.ok());
  EXPECT_TRUE(std::get<std::vector<unsigned char>>(none_held.value()).empty());
}

struct FirstFailureCase {
  const char* command;
  Payload args;
  std::string expected;
};

// Arguments are read in table order and the first failure ends the reading. With apiBase and
// username both wrong, only apiBase is named; with username null and password a number, only
// username is. The 256 in data is reported even though a later element is a string.
TEST(ArgReaderTest, FirstFailureWins) {
  const std::vector<FirstFailureCase> cases = {
      {"api_login", Json{{"username", "u"}},
       "invalid args `apiBase` for command `api_login`: command api_login missing required key apiBase"},
      {"api_login", Json::object(),
       "invalid args `apiBase` for command `api_login`: command api_login missing required key apiBase"},
      {"api_login", Json{{"apiBase", "b"}, {"username", "u"}},
       "invalid args `password` for command `api_login`: command api_login missing required key password"},
      {"api_login", Json{{"apiBase", 5}, {"username", 6}},
       "invalid args `apiBase` for command `api_login`: invalid type: integer `5`, expected a string"},
      {"api_login", Json{{"apiBase", "b"}, {"username", nullptr}, {"password", 1}},
       "invalid args `username` for command `api_login`: invalid type: null, expected a string"},
      {"api_connect", Json{{"kind", 5}},
       "invalid args `city` for command `api_connect`: command api_connect missing required key city"},
      {"api_connect", Json{{"city", "Oslo"}, {"kind", 5}},
       "invalid args `kind` for command `api_connect`: invalid type: integer `5`, expected a string"},
      {"api_create_profile", Json{{"name", "n"}, {"session", true}},
       "invalid args `session` for command `api_create_profile`: invalid type: boolean `true`, expected a string"},
      {"api_upload_avatar", Json{{"data", Json::array({1, 256, "x"})}},
       "invalid args `data` for command `api_upload_avatar`: invalid value: integer `256`, expected u8"},
      {"api_set_name", std::vector<unsigned char>{},
       "invalid args `displayName` for command `api_set_name`: command api_set_name expected a value for key "
       "displayName but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    const CommandSpec* spec = qv::find_command(c.command);
    ASSERT_NE(spec, nullptr);
    auto values = qv::read_command_args(c.args, *spec);
    ASSERT_FALSE(values.ok()) << c.expected;
    EXPECT_EQ(values.error(), c.expected);
  }
}

// A command without arguments never looks at the payload, so any JSON value, or a bytes payload,
// gives an empty argument list.
TEST(ArgReaderTest, CommandsWithoutArgumentsAcceptAnything) {
  for (const CommandSpec& spec : qv::command_table()) {
    if (!spec.args.empty()) continue;
    for (const Payload& p : {Payload(Json::object()), Payload(Json::array()), Payload(Json(nullptr)),
                             Payload(Json{{"apiBase", 5}}), Payload(std::vector<unsigned char>{1, 2, 3})}) {
      auto values = qv::read_command_args(p, spec);
      ASSERT_TRUE(values.ok()) << spec.name;
      EXPECT_TRUE(values.value().empty());
    }
  }
}

TEST(ArgReaderTest, ExtraMembersChangeNothing) {
  const CommandSpec* spec = qv::find_command("api_connect");
  ASSERT_NE(spec, nullptr);
  // Members the spec does not name are ignored even when their type is wrong; kind, which is
  // absent, reads as an empty optional in the second slot.
  auto values = qv::read_command_args(Json{{"city", "Oslo"}, {"name", 5}, {"apiBase", nullptr}, {"data", "x"}}, *spec);
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values.value().size(), 2u);
  EXPECT_EQ(std::get<std::string>(values.value()[0]), "Oslo");
  EXPECT_FALSE(std::get<std::optional<std::string>>(values.value()[1]).has_value());
}

// ---- The task of one call ----------------------------------------------------

TEST(DispatchTest, ArgumentRejectionIsAnsweredOnceFromAWorker) {
  auto state = std::make_shared<qv::AppState>();
  auto reply = std::make_shared<RecordingResponder>();
  // The payload is valid JSON but lacks password, so the call is taken and the rejection comes
  // through the responder.
  ASSERT_TRUE(qv::dispatch_command(
      state, "api_login", reader_of(Json{{"apiBase", "http://127.0.0.1:9"}, {"username", "u"}}), reply));
  auto answer = reply->wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->resolved());
  EXPECT_EQ(answer->error(),
            "invalid args `password` for command `api_login`: command api_login missing required key password");
  // The rejection is sent from a thread other than the caller's, although the reader ran on the
  // caller's thread.
  EXPECT_NE(answer->thread, std::this_thread::get_id());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reply->count(), 1u);
  EXPECT_TRUE(state->api_base.get().empty());
}

TEST(DispatchTest, BadBytesAreRejectedBeforeTheCommandRuns) {
  // Signed out, the command itself would answer "not logged in"; the argument
  // text shows that it never ran.
  auto state = std::make_shared<qv::AppState>();
  // 256 is one above the largest byte and -1 one below the smallest; each is reported with its own
  // value, so neither was wrapped into range.
  for (int bad : {256, -1}) {
    auto reply = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(
        qv::dispatch_command(state, "api_upload_avatar", reader_of(Json{{"data", Json::array({1, bad})}}), reply));
    auto answer = reply->wait();
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->resolved());
    EXPECT_EQ(answer->error(), "invalid args `data` for command `api_upload_avatar`: invalid value: integer `" +
                                   std::to_string(bad) + "`, expected u8");
  }
}

// With no active profile, vpn_active resolves to JSON null rather than an error or an empty
// string; once active_profile is set, it resolves to that name.
TEST(DispatchTest, OptionalTextResultIsNullWhenAbsent) {
  auto state = std::make_shared<qv::AppState>();
  auto reply = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(qv::dispatch_command(state, "vpn_active", reader_of(Json::object()), reply));
  auto answer = reply->wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->resolved());
  EXPECT_TRUE(answer->json().is_null());

  state->active_profile.set("de-1");
  auto second = std::make_shared<RecordingResponder>();
  // An empty bytes payload is accepted because vpn_active takes no arguments.
  ASSERT_TRUE(qv::dispatch_command(state, "vpn_active", reader_of(std::vector<unsigned char>{}), second));
  auto named = second->wait();
  ASSERT_TRUE(named.has_value());
  ASSERT_TRUE(named->resolved());
  EXPECT_EQ(named->json(), Json("de-1"));
}

// Commands of a table of our own, to drive the task machinery directly.
qv::Result<Json> throw_std(qv::AppState&, std::vector<ArgValue>&) { throw std::runtime_error("boom"); }
// 42 is not a std::exception, so the dispatcher has no message to quote and answers with "unknown
// error".
qv::Result<Json> throw_other(qv::AppState&, std::vector<ArgValue>&) { throw 42; }
// Returns the one text argument that read_command_args put in the first slot from the key "word".
qv::Result<Json> echo(qv::AppState&, std::vector<ArgValue>& v) { return Json(std::get<std::string>(v.at(0))); }

constexpr ArgSpec echo_args[] = {{"word", ArgKind::text}};
// Given to dispatch_from in place of the real table, and holding none of the real commands.
const CommandSpec test_table[] = {
    {"throws_std", {}, throw_std},
    {"throws_other", {}, throw_other},
    {"echo", echo_args, echo},
};

// An exception that escapes a command becomes a rejection prefixed with "command <name> failed: ",
// and the responder is still answered exactly once.
TEST(DispatchTest, ThrowingCommandStillAnswersExactlyOnce) {
  auto state = std::make_shared<qv::AppState>();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"throws_std", "command throws_std failed: boom"},
      {"throws_other", "command throws_other failed: unknown error"},
  };
  for (const auto& [name, text] : cases) {
    auto reply = std::make_shared<RecordingResponder>();
    // Both commands take no arguments, so the empty object passes reading and the command runs and
    // throws.
    ASSERT_TRUE(qv::dispatch_from(test_table, state, name, reader_of(Json::object()), reply));
    auto answer = reply->wait();
    ASSERT_TRUE(answer.has_value()) << name;
    ASSERT_FALSE(answer->resolved());
    EXPECT_EQ(answer->error(), text);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reply->count(), 1u) << name;
  }
}

TEST(DispatchTest, TextResultResolvesAsJsonString) {
  auto state = std::make_shared<qv::AppState>();
  auto reply = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(qv::dispatch_from(test_table, state, "echo", reader_of(Json{{"word", "hi \"there\""}}), reply));
  auto answer = reply->wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->resolved());
  // A text result is sent as a JSON string, so its quotes are escaped by JSON and not spliced into
  // the reply.
  EXPECT_EQ(answer->json(), Json("hi \"there\""));
  // dispatch_from searches only the table it is given, so api_login, which the real table holds,
  // is declined here.
  EXPECT_FALSE(qv::dispatch_from(test_table, state, "api_login", reader_of(Json::object()), reply));
}

}  // namespace
