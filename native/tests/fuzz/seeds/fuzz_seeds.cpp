// Writes the fuzz targets' starting inputs into OUT/<target>/: the URL test inputs
// (with their bases) and the IDNA test hosts, every encoding label with a body
// built from its index, and a few hand-made inputs for each target.
//
//   fuzz_seeds OUT urltestdata.json toascii.json encodings.json [index-NAME.txt...]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class Corpus {
 public:
  Corpus(const fs::path& root, const std::string& target) : dir_(root / target) { fs::create_directories(dir_); }

  void add(const std::string& bytes) {
    std::ofstream out(dir_ / std::to_string(count_++), std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write a seed in " + dir_.string());
  }

 private:
  fs::path dir_;
  int count_ = 0;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The URL tests hold strings with lone surrogates, which JSON allows and the JSON
// reader refuses; each becomes U+FFFD, as the page's UTF-8 encoding would make it.
std::string without_lone_surrogates(const std::string& json) {
  auto unit_at = [&](std::size_t i) -> long {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
    return std::stol(json.substr(i + 2, 4), nullptr, 16);
  };
  auto high = [](long u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto low = [](long u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') {
      out += json[i];
      continue;
    }
    long unit = unit_at(i);
    if (unit < 0) {
      out += json.substr(i, 2);  // any other escape, "\\" included
      ++i;
    } else if (high(unit) && low(unit_at(i + 6))) {
      out += json.substr(i, 12);
      i += 11;
    } else {
      out += high(unit) || low(unit) ? "\\uFFFD" : json.substr(i, 6);
      i += 5;
    }
  }
  return out;
}

// ---- URLs ------------------------------------------------------------------------

void url_seeds(Corpus& corpus, const Json& url_tests, const Json& ascii_tests) {
  for (const Json& test : url_tests) {
    if (!test.is_object()) continue;  // the file's comments are plain strings
    std::string seed = test.at("input").get<std::string>();
    if (test.contains("base") && test.at("base").is_string()) seed += "\xFF" + test.at("base").get<std::string>();
    corpus.add(seed);
  }
  for (const Json& test : ascii_tests) {
    if (test.is_object()) corpus.add("https://" + test.at("input").get<std::string>() + "/p?q#f");
  }
  for (const char* seed :
       {"http://user:pass@example.com:8080/a/./b/../c?x=1#y", "file:///C:/x/../y", "sc:opaque path?q",
        "web+demo:/.//not-a-host/", "http://[::ffff:1.2.3.4]/", "http://0x7f.1/", "../x\xFFhttp://h/a/b"}) {
    corpus.add(seed);
  }
}

// ---- Bodies ----------------------------------------------------------------------

// Entries of an index file: pointer and code point, comments skipped.
std::vector<std::pair<unsigned, unsigned>> index_entries(const fs::path& path) {
  std::vector<std::pair<unsigned, unsigned>> entries;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    unsigned pointer = 0, code_point = 0;
    if (std::sscanf(line.c_str(), "%u 0x%x", &pointer, &code_point) == 2) entries.emplace_back(pointer, code_point);
  }
  return entries;
}

std::string bytes_of(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out += static_cast<char>(v);
  return out;
}

// The byte sequences the Encoding Standard's decoders map to a pointer of each
// index, by encoding; an index the decoders do not use has no entry.
using Encoder = std::string (*)(unsigned pointer);
const std::map<std::string, std::vector<std::pair<std::string, Encoder>>>& encoders() {
  static const std::map<std::string, std::vector<std::pair<std::string, Encoder>>> table = {
      {"big5",
       {{"big5",
         [](unsigned p) {
           return bytes_of({p / 157 + 0x81, p % 157 + (p % 157 < 0x3F ? 0x40u : 0x62u)});
         }}}},
      {"euc-kr",
       {{"euc-kr",
         [](unsigned p) {
           return bytes_of({p / 190 + 0x81, p % 190 + 0x41});
         }}}},
      {"gb18030",
       {{"gb18030",
         [](unsigned p) {
           return bytes_of({p / 190 + 0x81, p % 190 + (p % 190 < 0x3F ? 0x40u : 0x41u)});
         }},
        {"gbk",
         [](unsigned p) {
           return bytes_of({p / 190 + 0x81, p % 190 + (p % 190 < 0x3F ? 0x40u : 0x41u)});
         }}}},
      {"gb18030-ranges",
       {{"gb18030",
         [](unsigned p) {
           return bytes_of({p / 12600 + 0x81, p / 1260 % 10 + 0x30, p / 10 % 126 + 0x81, p % 10 + 0x30});
         }}}},
      {"jis0208",
       {{"euc-jp",
         [](unsigned p) {
           return bytes_of({p / 94 + 0xA1, p % 94 + 0xA1});
         }},
        {"shift_jis",
         [](unsigned p) {
           unsigned lead = p / 188, trail = p % 188;
           return bytes_of({lead + (lead < 0x1F ? 0x81u : 0xC1u), trail + (trail < 0x3F ? 0x40u : 0x41u)});
         }},
        {"iso-2022-jp",
         [](unsigned p) {
           return "\x1B$B" + bytes_of({p / 94 + 0x21, p % 94 + 0x21}) + "\x1B(B";
         }}}},
      {"jis0212",
       {{"euc-jp",
         [](unsigned p) {
           return bytes_of({0x8F, p / 94 + 0xA1, p % 94 + 0xA1});
         }}}},
  };
  return table;
}

// Up to 64 seeds per index and encoding, each holding every 64th entry from its
// start, so together they cover the whole index.
void index_seeds(Corpus& corpus, const fs::path& path) {
  std::string name = path.stem().string().substr(std::string("index-").size());
  auto entries = index_entries(path);
  auto found = encoders().find(name);
  if (found == encoders().end()) {
    // A single-byte index: pointer p is the byte 0x80 + p.
    if (entries.empty() || entries.back().first > 127) return;
    std::string body;
    for (const auto& entry : entries) body += static_cast<char>(0x80 + entry.first);
    corpus.add("text/plain; charset=" + name + "\n" + body);
    return;
  }
  for (const auto& [label, encode] : found->second) {
    for (std::size_t start = 0; start < std::min<std::size_t>(64, entries.size()); ++start) {
      std::string body = "a";
      for (std::size_t i = start; i < entries.size(); i += 64) body += encode(entries[i].first);
      corpus.add("text/plain; charset=" + label + "\n" + body + "\n");
    }
  }
}

void body_seeds(Corpus& corpus, const Json& encodings, const std::vector<fs::path>& indexes) {
  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  for (const Json& group : encodings) {
    for (const Json& encoding : group.at("encodings")) {
      for (const Json& label : encoding.at("labels")) {
        corpus.add("text/plain; charset=" + label.get<std::string>() + "\n[Interface]\n" + high);
      }
    }
  }
  for (const fs::path& path : indexes) index_seeds(corpus, path);
  for (const std::string& seed : {std::string("text/plain\n\xEF\xBB\xBFunicode"),
                                  "text/plain; charset=utf-16le\n" + std::string("\xFF\xFEx\0\0\xD8", 6),
                                  "text/plain; charset=utf-16be\n" + std::string("\xD8\x3D\xDE\0\xDC", 5),
                                  std::string("text/plain; charset=\"utf-8\"\n\xF0\x9F\x98"),
                                  std::string("\n\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80"),
                                  std::string("text/plain; charset=iso-2022-jp\n\x1B$B\x1B(J\x1B$@\x0E")}) {
    corpus.add(seed);
  }
}

// ---- Hand-made inputs ------------------------------------------------------------

const std::string plain_conf =
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.214.0.2/24\n\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 10.213.1.1:51820\nAllowedIPs = "
    "10.214.0.0/24\n";

void screen_seeds(Corpus& corpus) {
  for (const std::string& seed :
       {plain_conf, plain_conf + "PostUp = id\n", std::string("predown \x01 \n"), std::string("preup\t\x01\t"),
        std::string("PreDown\x7F = id\n"), std::string("\xE3\x80\x80PostUp\xC2\xA0= id\n"),
        std::string("Po\xC5\xBFtUp=x\n"), std::string("# PostUp = id\nDNS = 1.1.1.1 # note\r\n"),
        std::string("  postdown  \r\n")}) {
    corpus.add(seed);
  }
}

void session_seeds(Corpus& corpus) {
  for (const std::string& seed :
       {std::string(R"({"base":"https://api.example","token":"t0k","username":"ana"})"),
        std::string(R"({"base":"","token":"","username":"","extra":[1,{"a":null}]})"),
        std::string(R"({"base":"b","token":7,"username":"u"})"), std::string(R"({"base":"b","username":"u"})"),
        std::string(R"( {"base":"\u00e9\ud83d\ude00","token":"\"","username":"caf\u00e9"} )"),
        std::string("{\"base\":\"\xC3\xA9\",\"token\":\"t\",\"username\":\"\xFF\"}"),
        std::string("\xEF\xBB\xBF{\"base\":\"b\",\"token\":\"t\",\"username\":\"u\"}"),
        std::string("[[[[[[[[[[]]]]]]]]]]"), std::string(R"({"base":"b","token":"t","username":"u")"),
        std::string("")}) {
    corpus.add(seed);
  }
}

void arg_seeds(Corpus& corpus) {
  for (const char* seed :
       {R"({"apiBase":"http://127.0.0.1:1","username":"u","password":"p"})", R"({"city":"Oslo","kind":null})",
        R"({"city":"Oslo","kind":3})", R"({"data":[0,255,256]})", R"({"data":[-1]})", R"({"data":[1.5,"x"]})",
        R"({"name":"a\u0000\u007f\u0085"})", R"({"displayName":1e308,"avatar":5e-324})",
        R"({"data":[18446744073709551615,-9223372036854775808]})"}) {
    corpus.add(seed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: fuzz_seeds OUT urltestdata.json toascii.json encodings.json [index-NAME.txt...]\n";
    return 2;
  }
  try {
    fs::path out = argv[1];
    std::vector<fs::path> indexes(argv + 5, argv + argc);
    Corpus url(out, "url_fuzz"), body(out, "decode_body_fuzz"), screen(out, "screen_conf_fuzz"),
        session(out, "session_fuzz"), args(out, "arg_readers_fuzz");
    url_seeds(url, Json::parse(without_lone_surrogates(read_file(argv[2]))),
              Json::parse(without_lone_surrogates(read_file(argv[3]))));
    body_seeds(body, Json::parse(read_file(argv[4])), indexes);
    screen_seeds(screen);
    session_seeds(session);
    arg_seeds(args);
  } catch (const std::exception& e) {
    std::cerr << "fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
